// The Boost.Asio and Boost.Beast headers the library's .cpp files use,
// behind one set of warning pragmas: clang with libc++ flags
// std::aligned_storage, deprecated in C++23, inside Beast and Asio; the
// warning is theirs, not ours. Only the library's .cpp files include this.
#pragma once

#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#endif
#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#ifdef __clang__
#pragma clang diagnostic pop
#endif
