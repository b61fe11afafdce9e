#pragma once
// The recommendation catalogue: every palette chord of the document's key
// that matches a query, related to the harmony around the target and dealt
// into an order that alternates roots within each theory role.
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "engine/domain/model/document.hpp"
#include "engine/service/recommendations/records.hpp"

namespace engine::recommendations::catalog {

// The place a query fills: the selected step (replace), or the place after
// it, or the end of the progression when no step is selected (insert).
std::expected<RecommendationTarget, std::string> select_target_step(const domain::Document& document,
                                                                    bool replace);

// The ordered entries, none realized yet.
std::vector<RecommendationEntry> build_catalog(const domain::Document& document,
                                               const RecommendationQuery& query,
                                               const RecommendationTarget& target);

// What a shape sounds, lowest string first and each class once; a shape
// without frets gives its chord's tones, one without a readable symbol nothing.
std::vector<harmony::PitchClass> shape_pitch_classes(const domain::Document& document,
                                                     const domain::Shape& shape);

bool step_has_no_shape(const domain::Document& document, std::size_t step);

// The voicing intent recommendations are realized under at the target.
domain::VoicingIntent target_intent(const domain::Document& document, const RecommendationTarget& target);

} // namespace engine::recommendations::catalog
