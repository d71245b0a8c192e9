// Placeholder until the module lands.
#include "py/support.hpp"

PYBIND11_MODULE(container, m) { (void)m; }
