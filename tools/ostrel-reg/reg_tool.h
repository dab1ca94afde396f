// The registry tool as a library: the commands of ostrel-reg, run on an argument list with the
// caller's streams, so that tests can call it in process and the program stays a thin main.
//
//   query  KEY [/v NAME | /ve] [/s]
//   add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]
//   delete KEY [/v NAME | /ve] [/f]
//   export KEY FILE [/y]
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace ostrel::regtool {

struct RegToolIo {
    std::ostream& out;
    std::ostream& err;
    std::istream& in;
    // Questions (overwrite, delete) are asked only on a terminal; otherwise the answer is no.
    bool inputIsTerminal = false;
};

// Runs one command; args are the program's arguments without the program name. Returns the exit
// code: 0 on success, 1 on any error (the message on io.err names the key, value or file and why).
int runRegTool(const std::vector<std::string>& args, RegToolIo io);

}  // namespace ostrel::regtool
