// OstrelProConfigurator: the program entry. Arguments are read as UTF-8 text.
#include <iostream>
#include <string>
#include <vector>

#include "configurator/configurator.h"

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    const int code = ostrel::configurator::runConfigurator(args, {std::cout, std::cerr});
    std::cout.flush();
    return code;
}
