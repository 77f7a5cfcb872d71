#include "base/net/listen.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace base::net {
namespace {

TEST(ListenAddress, ParsesTheConfiguredForms) {
  struct Case {
    std::string address;
    std::optional<ListenAddress> expected;  // nullopt: an error
  };
  const std::vector<Case> cases = {
      {":8883", ListenAddress{"", 8883}},
      {"127.0.0.1:1883", ListenAddress{"127.0.0.1", 1883}},
      {"[::1]:8080", ListenAddress{"::1", 8080}},
      {"[::]:0", ListenAddress{"::", 0}},
      {"localhost:65535", ListenAddress{"localhost", 65535}},
      {"127.0.0.1", std::nullopt},         // no port
      {"127.0.0.1:", std::nullopt},        // empty port
      {"127.0.0.1:65536", std::nullopt},   // beyond the port range
      {"127.0.0.1:-1", std::nullopt},      // sign
      {"127.0.0.1:+80", std::nullopt},     // sign
      {"127.0.0.1:080000", std::nullopt},  // six digits
      {":port", std::nullopt},
      {"::1:8080", std::nullopt},          // IPv6 without brackets
      {"[::1:8080", std::nullopt},         // unbalanced bracket
      {"a]b:80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto parsed = parseListenAddress(c.address);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->host, c.expected->host);
      EXPECT_EQ(parsed->port, c.expected->port);
    } else {
      EXPECT_NE(parsed.error().message.find(c.address), std::string::npos) << parsed.error().message;
    }
  }
}

TEST(ListenAddress, BindErrorsNameTheAddressAndKeepTheErrno) {
  boost::asio::io_context ioc;
  auto first = openAcceptor(ioc, "127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().message;
  const auto busy = "127.0.0.1:" + std::to_string(first->local_endpoint().port());
  const auto second = openAcceptor(ioc, busy);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message.rfind("Adresse " + busy + " kann nicht gebunden werden: ", 0), 0u)
      << second.error().message;
  EXPECT_TRUE(second.error().is("errno", EADDRINUSE));
}

}  // namespace
}  // namespace base::net
