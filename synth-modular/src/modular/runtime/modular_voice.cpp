// A modular voice: construction, the host's setters, control writes,
// probes, release and choke, and the two passes that touch every node (the
// reset to rest and the full note start).
#include "synth/modular/runtime/modular_voice.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/cpu.hpp"
#include "base/invariant.hpp"
#include "base/num.hpp"
#include "base/sanitize.hpp"
#include "synth/modular/program/parameter_catalog.hpp"

namespace synth {

namespace {

bool finite(double x) noexcept { return std::isfinite(x); }

// The transport's rate: 48000 when not finite, else rounded within
// 8000..384000.
double sanitized_rate(float rate) noexcept {
  if (!std::isfinite(rate)) return 48000.0;
  // A rate of 44100.4 becomes 44100, 1000 becomes 8000 and 500000 becomes 384000.
  return std::round(base::fmin(384000.0, base::fmax(8000.0, static_cast<double>(rate))));
}

// The master tuning in semitones: transpose, fine tuning and, when the
// patch overrides the reference, the distance to the tuning's reference.
double master_tuning_offset(const CompiledPatch& program) noexcept {
  const MasterTuning& t = program.master_tuning;
  // A transpose of 2 with 50 cents gives 2.5 semitones. Overriding a 440 Hz reference with 442 Hz
  // adds 12 x log2(442 / 440), about 0.0785.
  double offset = static_cast<double>(t.transpose_semitones) + static_cast<double>(t.fine_cents) / 100.0;
  if (t.override_reference) offset += 12.0 * std::log2(t.reference_hz / program.tuning_reference_hz);
  return offset;
}

// Starts settled, with the current value equal to the target. The coefficient is the share of the
// remaining distance covered per step: at 48000 Hz the time constant spans 480 steps and k is
// about 0.00208.
VoiceSmoother ten_ms_smoother(float rate, float value) noexcept {
  // A NaN rate counts as 1.
  const float k = 1.0f - std::exp(-1.0f / (base::fmax(rate, 1.0f) * 0.01f));
  return VoiceSmoother{value, value, k};
}

bool has_musical_clock(const CompiledPatch& program) noexcept {
  for (const CompiledNode& row : program.nodes) {
    if (row.kind.type == NodeType::MusicalClock) return true;
  }
  return false;
}

}  // namespace

ModularVoice::ModularVoice(GraphReturn output, VoiceEnvelope envelope, PerformanceSignals performance) noexcept
    : output_(std::move(output)), envelope_(envelope), performance_(performance) {}

// Adds up heap blocks and bytes from the program and resources alone, before a voice exists. Empty
// lists count no block, so the conditions here must follow the allocations they stand for.
dsp::StorageSize ModularVoice::record_storage(const CompiledPatch& program, const PreparedResources& resources) {
  dsp::StorageSize size;
  if (program.node_count() != 0) {
    // The node list, and room to list every record for a checkpoint proof.
    size.allocations += 2;
    size.bytes += program.node_count() * (sizeof(NodeRuntime) + sizeof(std::uint32_t));
  }
  std::size_t longest = 0;
  // One block serves the node with the most parameters, so the maximum counts and not the sum.
  // Nodes with 3, 12 and 7 parameters need 12 doubles, or 96 bytes.
  for (const CompiledNode& row : program.nodes) longest = std::max(longest, parameter_descriptors(row.kind).size());
  if (longest != 0) {
    size.allocations += 1;
    size.bytes += longest * sizeof(double);
  }
  if (resources.return_law == ReturnLaw::Legacy) {
    // Two engines, each with the 79 that GraphReturn::construct passes to the oversampler: 2 x 79
    // x 4 = 632 bytes with 4-byte floats.
    size.allocations += 2;
    size.bytes += 2 * 79 * sizeof(float);
  } else if (resources.output_return && resources.output_return->gain_delay != 0) {
    size.allocations += 1;
    size.bytes += resources.output_return->gain_delay * sizeof(float);
  }
  return size;
}

ModularVoice::ModularVoice(ModularVoice&&) noexcept = default;
ModularVoice& ModularVoice::operator=(ModularVoice&&) noexcept = default;
ModularVoice::~ModularVoice() = default;

// Uses the features of the running processor; the overload below takes them as an argument.
ModularVoice ModularVoice::create(std::shared_ptr<const CompiledPatch> program_ref, float sample_rate,
                                  std::uint64_t voice, std::uint64_t voice_count, const PreparedResources& resources,
                                  const VoiceStoragePlan& plan) {
  return create(std::move(program_ref), sample_rate, voice, voice_count, resources, plan, base::cpu_features());
}

ModularVoice ModularVoice::create(std::shared_ptr<const CompiledPatch> program_ref, float sample_rate,
                                  std::uint64_t voice, std::uint64_t voice_count, const PreparedResources& resources,
                                  const VoiceStoragePlan& plan, const base::CpuFeatures& cpu) {
  if (!program_ref) base::invariant_failure("internal error: entered unreachable code: voice binds its program");
  const CompiledPatch& program = *program_ref;
  // Two rates are in use. The nodes, performance signals, glide and tuning smoother run at the
  // internal rate, while the voice envelope and the gain and velocity smoothers use the sample
  // rate.
  const float internal_rate = resources.internal_rate;

  // 1. The voice envelope at the engine rate.
  VoiceEnvelope envelope = envelope_law::construct(sample_rate, program.voice_envelope, program.voice_envelope_law);
  // 2. The plan was made for this program.
  if (plan.node_count() != program.node_count()) {
    base::invariant_failure("assertion failed: `(left == right)`: voice storage plan node count equals program node count");
  }
  // 7. The output return (built before the record so the record holds it).
  GraphReturn output = GraphReturn::construct(program.quality, resources.return_law,
                                              resources.output_return ? &*resources.output_return : nullptr);
  // 10. The performance signals at the internal rate.
  PerformanceSignals performance(internal_rate);
  ModularVoice v(std::move(output), envelope, performance);
  // The local reference to the program stays valid after this move, because the pointer moves but
  // the compiled patch does not.
  v.program_ = std::move(program_ref);
  v.voice_ = voice;
  v.sample_rate_ = sample_rate;
  v.internal_rate_ = internal_rate;
  // The voice holds its own reference to the resources' shared backing.
  if (resources.owner) v.backing_.emplace(resources.owner->clone_ref());

  // 3. One record per node.
  v.nodes_ = prepared_resources::build_node_runtimes(plan, program, voice, voice_count, internal_rate, resources,
                                                     cpu, v.block_);
  // Reserving one entry per node now means that a later listing of the records does not have to
  // allocate.
  v.apart_.reserve(v.nodes_.size());
  // 4. Signals and scratch, zero-filled.
  v.signals_.assign(plan.signal_storage, 0.0f);
  v.scratch_.assign(plan.input_scratch, 0.0f);
  // The last values of ports that earlier ports read, in the graph's signal
  // precision.
  if (plan.port_carry != PortCarry::slots_of(program)) {
    // The plan's port carry is compared with one computed afresh from the program, so a plan made
    // for another graph with the same node count is still caught.
    base::invariant_failure("assertion failed: voice storage plan port carry equals the program's");
  }
  v.port_carry_ = PortCarry::create(program, program.precision.signals);
  // 5. The binary64 carrier.
  if (plan.wide) v.carrier_ = Binary64Carrier::create(program, internal_rate, *plan.wide, plan.timing);
  // 6. The history of a timed graph.
  if (plan.timing) {
    if (!program.transport) base::invariant_failure("internal error: entered unreachable code: compiled transport metadata");
    v.timing_ = TimingState::create(*plan.timing, program);
  }
  v.output_left_ = plan.output.left_slot;
  v.output_right_ = plan.output.right_slot;
  v.sub_steps_ = static_cast<std::uint8_t>(quality_sub_steps(program.quality));

  // 8. The master tuning offset, smoothed over 5 ms at the internal rate.
  v.tuning_offset_ = master_tuning_offset(program);
  v.tuning_ = fx::OnePoleSmoother::make(v.tuning_offset_, 5.0, internal_rate);
  // 9. The glide of a monophonic binary32 graph.
  if (!v.carrier_ && program.monophonic) {
    // The carrier of a binary64 graph holds its own glide in its pitch delivery, so at most one of
    // the two exists.
    MonoConfig config = program.monophonic->config();
    v.glide_ = MonoGlide::create(internal_rate, config);
  }
  // 10. The binary64 graph reads the signals in binary64.
  v.performance_.set_wide(v.carrier_.has_value());
  // 11.
  v.tuning_active_ = v.tuning_offset_ != 0.0 || !program.standard_key_table;
  // 12. The transport counts sub-steps at the sanitised rate.
  v.transport_ = VoiceTransport{};
  // With 4 sub-steps at 48000 Hz, the transport rate is 192000 steps per second.
  v.transport_.rate = sanitized_rate(sample_rate) * static_cast<double>(v.sub_steps_);
  v.transport_.tempo = 120.0;
  v.transport_.anchor = 0.0;
  v.transport_.running = 1;
  // 13. The two 10 ms smoothers at the rate as given.
  v.settings_ = ModularVoiceSettings{program.voice_envelope, program.velocity_amount, program.voice_gain};
  v.gain_smoother_ = ten_ms_smoother(sample_rate, program.voice_gain);
  v.velocity_smoother_ = ten_ms_smoother(sample_rate, program.velocity_amount);
  // 14. The choke fade falls 60 dB in 3 ms. The factor comes from the
  // sanitised rate: a NaN rate would give a NaN factor (the fade never
  // ends) and a negative one a growing gain.
  v.fade_gain_ = 1.0f;
  // The exponent -6.9077554 is the natural logarithm of 0.001, which is -60 dB. At 48000 Hz, 3 ms
  // are 144 samples, the factor is about 0.9532, and 144 multiplications by it reach 0.001.
  v.fade_factor_ = std::exp(-6.9077554f / (0.003f * static_cast<float>(sanitized_rate(sample_rate))));
  // 15.
  v.has_tempo_node_ = has_musical_clock(program);
  // 16. Key 69 at 440 Hz, silent and idle.
  v.key_frequency_ = 440.0;
  v.bend_ = 0.0;
  v.note_pitch_ = 69.0f;
  v.velocity_ = 0.0f;
  v.gate_ = v.fading_ = v.rendered_ = false;
  v.start_count_ = 0;
  v.start_count_exact_ = true;
  return v;
}

// The envelope is reconfigured at once, while gain and velocity amount only get new targets and
// glide there. The settings are stored as given, even when not finite, which is why the smoothers
// are guarded here and again in reset and restart_note.
void ModularVoice::set_voice_settings(const ModularVoiceSettings& settings) noexcept {
  settings_.envelope = settings.envelope;
  envelope_law::reconfigure(envelope_, settings.envelope);
  settings_.velocity_amount = settings.velocity_amount;
  settings_.voice_gain = settings.voice_gain;
  if (std::isfinite(settings.velocity_amount)) velocity_smoother_.target = settings.velocity_amount;
  if (std::isfinite(settings.voice_gain)) gain_smoother_.target = settings.voice_gain;
}

void ModularVoice::set_global_expression(const PerformanceSignals::Values& values) noexcept {
  performance_.set_global(values);
}

void ModularVoice::set_note_expression(const PerformanceSignals::Values& values) noexcept {
  performance_.set_note(values);
}

void ModularVoice::set_note_expression_layer(const PerformanceSignals::Values& values, bool jump) noexcept {
  performance_.set_note_layer(values, jump);
}

// Replaces only the glide law and keeps the rest of the current configuration. A voice without a
// glide ignores the call.
void ModularVoice::set_glide_law(const GlideLaw& law) noexcept {
  if (glide_) {
    MonoConfig config = glide_->config;
    config.glide = law;
    glide_->set_law(config);
  }
  if (carrier_ && carrier_->pitch.glide) {
    MonoConfig config = carrier_->pitch.glide->config;
    config.glide = law;
    carrier_->pitch.set_law(config);
  }
}

// The flag is set even for an offset of 0, because the smoother may still be on its way from the
// previous offset. A reset, or a start from rest, decides it again.
void ModularVoice::set_tuning_offset(double semitones) noexcept {
  if (!finite(semitones)) return;
  tuning_offset_ = semitones;
  tuning_.set_target(semitones);
  tuning_active_ = true;
}

void ModularVoice::write_control(std::size_t node, std::size_t control, ParameterValue value) noexcept {
  if (node >= nodes_.size()) base::invariant_failure_abort("assertion failed: node index within the voice's node states");
  NodeRuntime& n = nodes_[node];
  if (control >= n.smoothers.size()) {
    base::invariant_failure_abort("assertion failed: control index within the node's control storage");
  }
  // A bad index aborts, but a value that is not finite is dropped silently and the control keeps
  // its previous target.
  if (!std::isfinite(value.value)) return;
  // The target stays within the control's range at the voice's rate, as
  // the host's own parameter writes do.
  const std::span<const ParameterDescriptor> rows = parameter_descriptors(program_->nodes[node].kind);
  if (control >= rows.size()) base::invariant_failure_abort("assertion failed: control index within the node's catalogue");
  n.smoothers.set_target(control, rows[control].clamp_checked(value, sample_rate_));
  n.pending.mark(control);
  // Controls 0 to 3 of an envelope node are its attack, decay, sustain and release. A change goes
  // straight into the running envelope instead of waiting for the smoother, and applied records
  // the settings now in force. The targets are read after set_target, so they include the new
  // value.
  if (control < 4 && n.state.kernel() == NodeKernel::Envelope) {
    EnvelopeNodeState* e = n.state.get<EnvelopeNodeState>();
    if (e == nullptr) base::invariant_failure_abort("internal error: entered unreachable code: node state tag binds its payload");
    const AdsrSettings next{n.target(0), n.target(1), n.target(2), n.target(3)};
    envelope_law::reconfigure(e->envelope, next);
    e->applied = {next.attack_ms, next.decay_ms, next.sustain, next.release_ms};
  }
}

// The counter wraps to 0 after its largest value. The exact flag is cleared at that moment and not
// set again here, so a count that has wrapped cannot pass for the true number of starts.
void ModularVoice::count_start() noexcept {
  if (start_count_ == ~std::uint64_t{0}) start_count_exact_ = false;
  ++start_count_;
}

// Key 60 with a bend of 150 cents gives note_pitch_ 61.5 and bend_ 1.5, while key_frequency_ is
// the table value of key 60 without the bend. Keys above 127 use 127, and the bend is held within
// 96 semitones either way.
void ModularVoice::set_pitch(std::uint8_t key, float bend_cents) noexcept {
  const float cents = base::fsanitize(bend_cents, 0.0f, -9600.0f, 9600.0f);
  const std::uint8_t k = key > 127 ? 127 : key;
  note_pitch_ = static_cast<float>(k) + cents / 100.0f;
  bend_ = static_cast<double>(cents) / 100.0;
  key_frequency_ = program_->key_frequencies[k];
  // The negated test also stops on a NaN table entry, which a plain comparison with <= 0 would let
  // pass.
  if (!(key_frequency_ > 0.0)) base::invariant_failure_abort("internal error: entered unreachable code: host accepts only mapped keys");
}

// Brings the voice to rest without allocating. The program, settings, tuning offset, start count
// and last key stay as they are.
void ModularVoice::reset() noexcept {
  const CompiledPatch& program = *program_;
  rendered_ = false;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    nodes_[i].snap();
    const CompiledNode& row = program.nodes[i];
    // The salt is computed from the row's stochastic identity and the voice number, the same two
    // inputs at each reset.
    node_events::reset(nodes_[i], row, node_salt(row.stochastic_identity, voice_));
  }
  std::fill(signals_.begin(), signals_.end(), 0.0f);
  port_carry_.reset();
  if (carrier_) carrier_->reset();
  if (timing_) {
    std::span<float> history = timing_->history();
    std::fill(history.begin(), history.end(), 0.0f);
    timing_->set_write_index(0);
  }
  output_.reset();
  envelope_.reset();
  // The glide's value, target and flags return to those of construction;
  // its configuration stays.
  if (glide_) glide_->reset();
  gate_ = false;
  fading_ = false;
  fade_gain_ = 1.0f;
  // Setting current and target together leaves no ramp, so the next note starts at the stored
  // gain. A stored value that is not finite leaves the smoother as it was.
  if (std::isfinite(settings_.voice_gain)) gain_smoother_.current = gain_smoother_.target = settings_.voice_gain;
  if (std::isfinite(settings_.velocity_amount)) {
    velocity_smoother_.current = velocity_smoother_.target = settings_.velocity_amount;
  }
  performance_.reset(false);
  if (finite(tuning_offset_)) {
    tuning_.set_target(tuning_offset_);
    tuning_.snap();
  }
  // Evaluated after the snap, so an old offset that was still gliding no longer counts. Tuning
  // stays inactive only if the smoothed value and the offset are both zero and the key table is
  // the standard one.
  tuning_active_ = tuning_.value() != 0.0 || tuning_offset_ != 0.0 || !program.standard_key_table;
}

// The part common to both full starts. The caller must start the glide afterwards, because that
// needs the pitch set here.
void ModularVoice::restart_note(std::uint8_t key, float bend_cents, float velocity,
                                const std::optional<PerformanceSignals::Values>& expression) noexcept {
  const CompiledPatch& program = *program_;
  // 1.
  rendered_ = false;
  count_start();
  // 2. A sounding voice keeps its nodes and smoothers; so does one whose
  // return still rings.
  if (!envelope_.is_idle()) {
    performance_.note_start(true, expression);
  } else if (output_.holds_tail()) {
    performance_.note_start(true, expression);
  } else {
    // From rest, the tuning, controls, gain and velocity amount jump to their targets. Otherwise
    // the new note would begin with the remainder of ramps left over from the last one.
    performance_.note_start(false, expression);
    if (finite(tuning_offset_)) {
      tuning_.set_target(tuning_offset_);
      tuning_.snap();
    }
    tuning_active_ = tuning_.value() != 0.0 || tuning_offset_ != 0.0 || !program.standard_key_table;
    for (NodeRuntime& node : nodes_) node.snap();
    if (std::isfinite(settings_.voice_gain)) gain_smoother_.current = gain_smoother_.target = settings_.voice_gain;
    if (std::isfinite(settings_.velocity_amount)) {
      velocity_smoother_.current = velocity_smoother_.target = settings_.velocity_amount;
    }
  }
  // 3, 4.
  set_pitch(key, bend_cents);
  // 5.
  velocity_ = base::fsanitize(velocity, 0.0f, 0.0f, 1.0f);
  // Opening the gate also cancels a choke: the fade flag is cleared and the fade gain returns to
  // 1, so a voice caught in mid-fade plays at full level again.
  gate_ = true;
  fading_ = false;
  fade_gain_ = 1.0f;
  // Must come after the idle test above, since a started envelope would make a resting voice look
  // like a sounding one and skip the snaps.
  envelope_.start();
  // 6.
  const std::size_t n = nodes_.size() < program.nodes.size() ? nodes_.size() : program.nodes.size();
  for (std::size_t i = 0; i < n; ++i) node_events::start_node(nodes_[i], program.nodes[i]);
}

// Both full starts retarget the glide, the binary32 voice's and the
// binary64 pitch delivery's alike, as a start without overlap.
void ModularVoice::note_on(std::uint8_t key, float bend_cents, float velocity) noexcept {
  restart_note(key, bend_cents, velocity, std::nullopt);
  // Reads key_frequency_ and bend_, which restart_note has just set. Called before it, the glide
  // would head for the previous note.
  if (glide_) glide_->start_note(key_frequency_, bend_, false);
  if (carrier_) apply_master_tuning(carrier_->pitch, key, key_frequency_, bend_, false);
}

// Differs from note_on only in passing on the expression that comes with the note.
void ModularVoice::note_on_identified(const ModularNote& note) noexcept {
  restart_note(note.key, note.bend_cents, note.velocity, note.expression);
  if (glide_) glide_->start_note(key_frequency_, bend_, false);
  if (carrier_) apply_master_tuning(carrier_->pitch, note.key, key_frequency_, bend_, false);
}

void ModularVoice::release() noexcept {
  // Acts once per note: a repeated release finds the gate closed, and a choked voice keeps its
  // fade and is not sent into the envelope's release.
  if (is_sounding() && gate_ && !fading_) {
    gate_ = false;
    envelope_.release();
  }
}

// The envelope and fade_gain_ are left alone, so a second choke does not restart a fade already
// under way.
void ModularVoice::choke() noexcept {
  gate_ = false;
  fading_ = true;
}

ObservedValue ModularVoice::probe_signal(std::size_t node, std::size_t output) const noexcept {
  const CompiledPatch& program = *program_;
  if (node >= program.nodes.size() || output >= program.nodes[node].output_count) {
    base::invariant_failure_abort("assertion failed: probed output within the node's signal storage");
  }
  // Outputs lie in one flat array by node. A node with offset 12 has its second output, index 1,
  // in slot 13.
  const std::size_t slot = program.nodes[node].output_offset + output;
  ObservedValue observed;
  if (carrier_) {
    // In a binary64 graph the values are read from the carrier, and the flag true marks them as
    // wide; otherwise they come from signals_ and are widened for the result.
    const std::span<const double> wide = carrier_->signals;
    if (slot >= wide.size()) base::invariant_failure_abort("assertion failed: probed output within the node's signal storage");
    observed = ObservedValue{wide[slot], true, std::nullopt};
  } else {
    if (slot >= signals_.size()) base::invariant_failure_abort("assertion failed: probed output within the node's signal storage");
    observed = ObservedValue{static_cast<double>(signals_[slot]), false, std::nullopt};
  }
  // A musical clock without quadrature outputs reports them from its phase.
  if (node < nodes_.size()) {
    if (const MusicalClockState* clock = nodes_[node].state.get<MusicalClockState>()) {
      observed.value = musical_clock_node::probe_output(*clock, output, observed.value);
    }
  }
  return observed;
}

ObservedValue ModularVoice::probe_control(std::size_t node, std::size_t control) const noexcept {
  if (node >= nodes_.size()) base::invariant_failure_abort("assertion failed: probed control within the node's controls");
  const NodeRuntime& n = nodes_[node];
  // The wide value is the main result, and the float copy goes along when there is one at that
  // index. A narrow node reports its float in both fields.
  if (n.has_wide_controls()) {
    if (control >= n.wide_controls.size()) {
      base::invariant_failure_abort("assertion failed: probed control within the node's controls");
    }
    const std::optional<float> narrow =
        control < n.controls.size() ? std::optional<float>(n.controls[control]) : std::nullopt;
    return ObservedValue{n.wide_controls[control], true, narrow};
  }
  if (control >= n.controls.size()) base::invariant_failure_abort("assertion failed: probed control within the node's controls");
  return ObservedValue{static_cast<double>(n.controls[control]), false, n.controls[control]};
}

// A finished envelope is not enough: under the filtered return law the voice goes on until the
// return's tail has counted down, so the end of its filter response is not cut off.
bool ModularVoice::is_sounding() const noexcept { return !envelope_.is_idle() || output_.holds_tail(); }

// The carrier pointer is null for a binary32 graph. The voice number is passed only if it fits
// eight bits: 255 is given as it is, while 256 yields no value instead of wrapping to 0.
WideGraphVoice ModularVoice::wide_view() noexcept {
  return WideGraphVoice{*program_,      carrier_ ? &*carrier_ : nullptr,
                        nodes_,         performance_,
                        tuning_,        tuning_active_,
                        tuning_offset_, gate_,
                        velocity_,      transport_,
                        has_tempo_node_, internal_rate_,
                        voice_ <= 255 ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(voice_)) : std::nullopt,
                        nullptr,        &port_carry_};
}

}  // namespace synth
