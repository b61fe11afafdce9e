/*
 * Applies a save intent to a whole app running on fake services, once with a full library and once
 * with room left. After each one it compares the library, the name field and the notice, which
 * have to agree on whether the shape was taken.
 */
#include <gtest/gtest.h>

#include "app/frame_loop/app.hpp"
#include "app_fakes.hpp"

namespace {

using engine::domain::Document;
using fret::StringFret;

Document draft_with_saved(std::size_t saved) {
  Document d;
  d.draft.frets = fret::Frets{StringFret::mute(), StringFret::at(3), StringFret::at(2), StringFret::open(),
                              StringFret::at(1), StringFret::open()};
  // Names repeat on purpose of the count alone: only the ids differ, running from 1.
  for (std::size_t i = 0; i < saved; ++i) {
    engine::domain::SavedShape s;
    s.id = i + 1;
    s.name = "Saved";
    s.shape = d.draft;
    s.tuning = d.tuning;
    d.library.push_back(s);
  }
  return d;
}

// The name field is cleared only once the library took the shape; a refused
// save keeps what was typed and reports why.
TEST(SavePersonalShape, NameStaysUntilTheSaveIsAccepted) {
  const struct {
    std::size_t saved;
    bool accepted;
  } cases[] = {{engine::domain::kMaxLibraryEntries, false}, {2, true}};
  for (const auto& c : cases) {
    app::test::FakeServices services;
    auto app = app::App::start_services(services);
    // The library must be in place before the intent is applied, because its size decides the
    // outcome.
    app->model.update_silently(draft_with_saved(c.saved));
    app->view.personal_shape_name = "My C";
    app->apply_intent(app::intent::SavePersonalShape{"My C"});
    EXPECT_EQ(app->model.document().library.size(), c.saved + (c.accepted ? 1 : 0));
    if (c.accepted) {
      EXPECT_TRUE(app->view.personal_shape_name.empty());
      EXPECT_EQ(app->model.document().library.back().name, "My C");
      EXPECT_FALSE(app->notice.has_value());
    } else {
      EXPECT_EQ(app->view.personal_shape_name, "My C");
      // This literal does not follow kMaxLibraryEntries, so a new limit means checking the text
      // too.
      EXPECT_EQ(app->notice, std::string("Personal library is full (256 shapes)"));
    }
  }
}

} // namespace
