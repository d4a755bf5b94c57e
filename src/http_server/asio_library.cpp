// Asio's and Beast's own compiled code, built once here: the project is
// compiled with BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION, so no file that includes them compiles it again.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
