// The entry point: "--mcp" anywhere on the command line, the program path included, makes this
// process the MCP server and nothing else; otherwise it is the desktop application, with WebKit
// automation for a WebDriver session when "--automation" is given.
#include <cstring>

#include "mcp.hpp"
#include "run.hpp"

int main(int argc, char** argv) {
    shell::RunOptions options;
    for (int i = 0; i < argc; ++i) {
        if (argv[i] != nullptr && std::strcmp(argv[i], "--mcp") == 0) {
            mcp::run();
            return 0;
        }
        if (i > 0 && argv[i] != nullptr && std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    }
    return shell::run(options);
}
