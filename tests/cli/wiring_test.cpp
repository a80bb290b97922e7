/*
 * Checks that the command table and the app's body registry agree: every table entry has a bound
 * body.
 */
#include "app/wiring.hpp"

#include <gtest/gtest.h>

#include "core/command_table.hpp"

using namespace kembry;

TEST(Wiring, EveryCommandOfTheTableHasABody) {
  const core::BodyRegistry bodies = app::all_command_bodies();
  for (const auto& command : core::command_table()) {
    EXPECT_NE(bodies.find(command.name), nullptr) << command.name;
  }
}
