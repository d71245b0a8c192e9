// Placeholder until the module lands.
#include "py/support.hpp"

PYBIND11_MODULE(permissions, m) { (void)m; }
