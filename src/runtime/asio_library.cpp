// Asio's non-template code, compiled once for the whole program instead of inline in every file
// that uses Asio (ASIO_SEPARATE_COMPILATION is set for everything that links the library).
#include <asio/impl/src.hpp>
