// A service for tests: writes "<pid>\n" to $OSTREL_SYSTEM_ROOT/<tag>.started once it runs, then waits
// for a signal. "ignore-term" makes it ignore SIGTERM, so only a kill ends it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    const char* root = std::getenv("OSTREL_SYSTEM_ROOT");
    const std::string tag = argc > 1 ? argv[1] : "service";
    if (argc > 2 && std::strcmp(argv[2], "ignore-term") == 0) std::signal(SIGTERM, SIG_IGN);
    if (root != nullptr) {
        const std::string path = std::string(root) + "/" + tag + ".started";
        if (FILE* f = std::fopen(path.c_str(), "w")) {
            std::fprintf(f, "%d\n", static_cast<int>(getpid()));
            std::fclose(f);
        }
    }
    for (;;) pause();
}
