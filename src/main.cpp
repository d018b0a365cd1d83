// The entry point: "--mcp" anywhere on the command line, the program path included, makes this
// process the MCP server and nothing else.
#include <cstdio>
#include <cstring>

#include "mcp.hpp"

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        if (argv[i] != nullptr && std::strcmp(argv[i], "--mcp") == 0) {
            mcp::run();
            return 0;
        }
    }
    std::fputs("quillet: the application is not built yet; see the README. Run with --mcp for the MCP server.\n",
               stderr);
    return 1;
}
