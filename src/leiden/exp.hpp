#pragma once
// The exponential of the clustering's random choices, computed here rather
// than by the system's mathematics library, so that a seed makes the same
// choices on every machine. It gives the bits of musl libc's exp.

namespace dolvi::leiden {

double exp_musl(double x);

}  // namespace dolvi::leiden
