// Pass-through slot for the tone colour stage until it is built.
#pragma once

#include "config/config.h"

namespace ostrel {

struct ColorPassThrough {
    void prepare(double) {}
    void apply(const ColorSettings&) {}
    void process(double&, double&) {}
    void clear() {}
};

}  // namespace ostrel
