// What runs for many widgets in every frame allocates nothing once its
// records exist.
#include <gtest/gtest.h>

#include "test_support/alloc_counter.hpp"
#include "harness.hpp"
#include "kit/catalog.hpp"
#include "kit/motion.hpp"
#include "kit/theme.hpp"

namespace {

TEST(PerFrame, SteadyStateAllocatesNothing) {
  kit::test::Harness h;
  const kit::Theme dark = kit::Theme::dark_preset();
  const kit::Id id = kit::id_of("button");
  auto body = [&] {
    kit::Theme::install(dark, h.ctx());
    (void)kit::Theme::current(h.ctx());
    (void)kit::motion::transition(0.1f, kit::Easing::EaseOutCubic, h.ctx(), id, 1.0f, false, true);
    (void)kit::motion::hover(h.ctx(), id, true);
    (void)kit::motion::cycle(1.2f, h.ctx(), id, false, true);
    (void)kit::motion::entrance(h.ctx(), id, false);
    (void)kit::i18n::kit_chinese().lookup("roll.strip");
    (void)kit::i18n::kit_chinese().lookup("no.such.key");
  };
  // A warm-up run: the first pass may create the theme entry and the motion records, which the
  // second finds again under the same context and id.
  h.frame([&] { body(); });
  std::uint64_t during = 0;
  h.frame([&] {
    // The counter is read inside the frame, right around the body, so allocations made by the
    // harness or by ImGui's own frame handling do not count.
    const std::uint64_t before = test_support::thread_allocation_count();
    body();
    during = test_support::thread_allocation_count() - before;
  });
  EXPECT_EQ(during, 0u);
}

}  // namespace
