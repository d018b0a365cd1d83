#include <cstdio>

int main(int /*argc*/, char** /*argv*/) {
    std::fputs("quillet: the application is not built yet; see the README.\n", stderr);
    return 0;
}
