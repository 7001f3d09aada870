// The one way messim includes Asio: standalone, without the deprecated
// interfaces, and always after a standard header.
//
// Asio decides some of its configuration from macros that the standard
// library defines (aligned allocation from libstdc++'s
// _GLIBCXX_HAVE_ALIGNED_ALLOC, for one). Included before any standard
// header, it picks a different configuration than it does elsewhere in the
// same program, and memory allocated by one translation unit is then freed
// with the wrong function by another. Every file that needs Asio includes
// this header instead of <asio.hpp>.
#pragma once

#if defined(ASIO_HPP)
#error "<asio.hpp> was included before server/asio.h; include server/asio.h only"
#endif

#include <cstddef>  // the standard library's configuration macros, first

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE 1
#endif
#ifndef ASIO_NO_DEPRECATED
#define ASIO_NO_DEPRECATED 1
#endif

#include <asio.hpp>
