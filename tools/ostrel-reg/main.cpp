// ostrel-reg: the registry tool's command line (see reg_tool.h).
#include <iostream>
#include <string>
#include <vector>

#include "os/terminal.h"
#include "tools/ostrel-reg/reg_tool.h"

// args leaves out the program name. The terminal flag decides whether the tool may ask for
// confirmation or must take it as refused.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const bool terminal = ostrel::os::isTerminal(ostrel::os::StandardStream::Input);
    return ostrel::regtool::runRegTool(args, {std::cout, std::cerr, std::cin, terminal});
}
