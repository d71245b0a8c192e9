// Placeholder until the module lands.
#include "py/support.hpp"

PYBIND11_MODULE(seal, m) { (void)m; }
