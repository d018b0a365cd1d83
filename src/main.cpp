// The entry point: "--mcp" anywhere on the command line, the program path included, makes this
// process the MCP server and nothing else; otherwise it is the desktop application.
#include <cstring>

#include "mcp.hpp"
#include "run.hpp"

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        if (argv[i] != nullptr && std::strcmp(argv[i], "--mcp") == 0) {
            mcp::run();
            return 0;
        }
    }
    return shell::run();
}
