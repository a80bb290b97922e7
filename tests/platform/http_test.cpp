#include "platform/http.hpp"
#include <gtest/gtest.h>
#include "tests/support/clean_env.hpp"
#include "tests/support/fake_server.hpp"
using namespace kembry::platform;
using namespace kembry::test;
TEST(Smoke, Get) {
  ScopedCleanEnvironment env;
  FakeServer fake;
  fake.route("/hello", Response::text(200, "hi"));
  auto c = HttpClient::create({.extra_ca_file = fake.ca_file().string()});
  ASSERT_TRUE(c) << c.error();
  auto r = c->get(fake.url("/hello"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "hi");
  auto bad = HttpClient::create({})->get(fake.url("/hello"));
  ASSERT_FALSE(bad);
  std::cerr << bad.error().text << "\n";
}
