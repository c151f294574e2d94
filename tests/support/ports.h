// Loopback ports for tests.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace arv::test {

// A port on 127.0.0.1 where nothing listens: one the system handed out and took back.
inline int closed_loopback_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0},
                                          /*reuse_address=*/false);
  return acceptor.local_endpoint().port();
}

}  // namespace arv::test
