// Beast is compiled once, here, for the whole program.
#include <boost/beast/src.hpp>
