/*
 * Executes Metal-style command buffers on the CPU by calling shader functions compiled as C++,
 * which are found in a registry by the exact source text a library is made from. Encoders copy
 * their bound arguments into commands appended to the owning command buffer's list, and commit
 * runs that list in order on the calling thread, turning the first exception into the Error
 * status. A compute dispatch runs its threadgroups through GroupRunner: lanes of kernels whose
 * lanes meet run as fibers that wait for each other at Rendezvous points, while other kernels'
 * lanes run one after another. Draws rasterise point sprites into a texture's RGBA8 bytes, with
 * optional blending. The lane runtime functions reach the running lane through the thread-local
 * current_lane, which must be set before any shader function is called.
 */
#include "tests/cpp/gpu/software/software_device.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "core/base/parallel.hpp"
#include "tests/cpp/gpu/software/kernel_abi.hpp"
#include "tests/cpp/gpu/software/lane_fibers.hpp"
#include "tests/cpp/gpu/software/lane_runtime.hpp"

namespace tessaloom_software {

namespace {

// ---- the registry of compiled shader functions ---------------------------------------------------

enum class Stage { Compute, Vertex, Fragment };

// One registered shader function. Only the pointer that matches `stage` is set; the other two stay
// null.
struct Entry {
  Stage stage;
  std::string name;
  std::string source;
  ComputeEntry compute = nullptr;
  VertexEntry vertex = nullptr;
  FragmentEntry fragment = nullptr;
  // Only compute entries carry the registered flag; vertex and fragment registrations store false.
  bool lanes_meet = true;
};

// Constructed on first use, so it exists whichever translation unit registers first.
std::vector<Entry>& registry() {
  static std::vector<Entry> entries;
  return entries;
}

// ---- lanes ---------------------------------------------------------------------------------------

// Lanes that wait for each other; a lane that leaves no longer counts, so lanes that return early
// never hold the others up. An arrival may name what to do once all are in (whichever of the last
// arrival and the last departure completes the meeting).
class Rendezvous {
 public:
  // Prepares the rendezvous for a new group of `expected` lanes and drops any callback or waiters
  // left by the previous group. With 40 lanes and SIMD width 32, for example, the second SIMD
  // group expects 8.
  void reset(unsigned expected) {
    expected_ = expected;
    arrived_ = 0;
    waiting_.clear();
    on_release_ = nullptr;
  }
  // The last arrival releases everyone itself and returns without suspending. Only a non-null
  // callback replaces the stored one, so a bare arrival after a callback-carrying one keeps it.
  // The count is compared with >= because leave() may have lowered expected_ to or below arrived_.
  void arrive_and_wait(std::function<void()> on_release = nullptr) {
    if (on_release) on_release_ = std::move(on_release);
    if (++arrived_ >= expected_) {
      release();
      return;
    }
    // Remembers which fiber to wake; fibers::wait suspends it until release() calls
    // fibers::release on this index.
    waiting_.push_back(fibers::current());
    fibers::wait();
  }
  // Called once per lane when its function returns or throws. Example: with 4 expected and 3
  // already waiting, the fourth lane's departure makes expected 3 and releases the three. The
  // arrived_ > 0 test keeps a departure with nobody waiting from running the callback or resetting
  // anything.
  void leave() {
    --expected_;
    if (arrived_ > 0 && arrived_ >= expected_) release();
  }

 private:
  // Runs the callback before waking the waiters, so they see its effects when they resume.
  // Resetting arrived_ lets the same rendezvous serve the group's next barrier. Woken lanes only
  // run when the fiber scheduler reaches them, after the releasing lane yields or returns.
  void release() {
    if (on_release_) {
      on_release_();
      on_release_ = nullptr;
    }
    arrived_ = 0;
    for (const std::size_t lane : waiting_) fibers::release(lane);
    waiting_.clear();
  }
  unsigned expected_ = 0;
  unsigned arrived_ = 0;
  std::vector<std::size_t> waiting_;
  std::function<void()> on_release_;
};

// The exchanges of a SIMD group alternate between two banks of slots: a lane reads exchange n's
// bank after every lane has published in it, and nobody writes that bank again before exchange
// n + 2, which no lane reaches before every lane has arrived at exchange n + 1, done reading n.
struct SimdGroup {
  Rendezvous rendezvous;
  // Each bank holds 32 slots of 16 bytes (512 bytes); lane i writes at offset i * 16.
  alignas(16) unsigned char slots[2][kSimdWidth * kSimdSlotBytes];
  // Bit i of a bank's mask is set when lane i publishes in that bank's exchange.
  std::uint32_t published[2] = {0, 0};
  alignas(16) unsigned char result[2][kSimdSlotBytes];  // a combination every lane shares
  // Whether some lane has shared a result for the exchange that uses this bank.
  bool has_result[2] = {false, false};

  // Slot bytes are left as they are; only the mask and the result flag say what is valid.
  void clear(unsigned bank) {
    published[bank] = 0;
    has_result[bank] = false;
  }
};

// Per-lane view of the shared meeting structures. The pointers stay null when lanes run without
// fibers, which makes barriers and exchanges throw through meeting().
struct LaneState {
  Rendezvous* threadgroup = nullptr;
  SimdGroup* simd = nullptr;
  unsigned simd_index = 0;
  // Its parity picks the bank: exchange 0 uses bank 0, exchange 1 bank 1, exchange 2 bank 0 again.
  unsigned exchanges = 0;  // SIMD-group exchanges this lane has made in its group
  bool discarded = false;
};
// Thread-local because pool threads run different groups at once. It is set before each lane
// resumes, since a thread interleaves many lanes.
thread_local LaneState* current_lane = nullptr;

// Throws when no dispatch or draw has set a lane on this thread.
LaneState& lane() {
  if (current_lane == nullptr) throw std::runtime_error("a shader function ran outside a dispatch");
  return *current_lane;
}

// The rendezvous of a lane that runs with others; lanes run one after another have none.
template <class T>
T& meeting(T* rendezvous) {
  // Null for compute lanes registered as never meeting and for draws, whose LaneState has no
  // rendezvous.
  if (rendezvous == nullptr) throw std::runtime_error("a barrier in a function registered as never meeting");
  return *rendezvous;
}

// ---- objects -------------------------------------------------------------------------------------

class Counted {
 public:
  // Counts each live object in the device's shared counter for the object's whole lifetime.
  // Holding the counter through a shared_ptr keeps it valid even if the object outlives the
  // device.
  explicit Counted(std::shared_ptr<std::atomic<std::size_t>> live) : live_(std::move(live)) { ++*live_; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() { --*live_; }

 private:
  std::shared_ptr<std::atomic<std::size_t>> live_;
};

// Storage is rounded up to whole zero-filled 16-byte aligned blocks. Example: a length of 20 gives
// 2 blocks (32 bytes), while length() still reports 20.
class SoftwareBuffer final : public metal::Buffer, Counted {
 public:
  SoftwareBuffer(std::shared_ptr<std::atomic<std::size_t>> live, std::size_t length)
      : Counted(std::move(live)), storage_((length + 15) / 16), length_(length) {}
  void* contents() override { return storage_.data(); }
  const void* contents() const override { return storage_.data(); }
  std::size_t length() const override { return length_; }

 private:
  struct alignas(16) Block {
    unsigned char bytes[16] = {};
  };
  std::vector<Block> storage_;
  std::size_t length_;
};

// Four bytes per pixel with rows packed at width * 4 bytes. The pixels are public so that draws
// and pass clears can write them directly.
class SoftwareTexture final : public metal::Texture, Counted {
 public:
  SoftwareTexture(std::shared_ptr<std::atomic<std::size_t>> live, std::size_t width, std::size_t height)
      : Counted(std::move(live)), pixels(width * height * 4), width_(width), height_(height) {}
  std::size_t width() const override { return width_; }
  std::size_t height() const override { return height_; }
  // Copies width * 4 bytes per row, placing row r at r * bytes_per_row in `out`.
  void get_bytes(void* out, std::size_t bytes_per_row) const override {
    for (std::size_t row = 0; row < height_; ++row) {
      std::memcpy(static_cast<unsigned char*>(out) + row * bytes_per_row, pixels.data() + row * width_ * 4, width_ * 4);
    }
  }
  std::vector<unsigned char> pixels;

 private:
  std::size_t width_;
  std::size_t height_;
};

// The device casts every metal::Function it receives back to this type, so functions must come
// from a SoftwareLibrary.
class SoftwareFunction final : public metal::Function {
 public:
  explicit SoftwareFunction(const Entry* compiled) : entry(compiled) {}
  const Entry* entry;
};

class SoftwareLibrary final : public metal::Library {
 public:
  explicit SoftwareLibrary(std::vector<const Entry*> entries) : entries_(std::move(entries)) {}
  // Linear search by name; if a name appears twice in the library, the first one wins. Returns
  // null when the name is absent.
  std::shared_ptr<metal::Function> function(std::string_view name) override {
    for (const Entry* entry : entries_) {
      if (entry->name == name) return std::make_shared<SoftwareFunction>(entry);
    }
    return nullptr;
  }

 private:
  std::vector<const Entry*> entries_;
};

class SoftwareComputePipeline final : public metal::ComputePipelineState {
 public:
  // The limit comes from the device's params and is checked when a dispatch runs.
  SoftwareComputePipeline(const Entry* kernel, std::size_t max_threads) : entry(kernel), max_threads_(max_threads) {}
  std::size_t max_total_threads_per_threadgroup() const override { return max_threads_; }
  const Entry* entry;

 private:
  std::size_t max_threads_;
};

class SoftwareRenderPipeline final : public metal::RenderPipelineState {
 public:
  // The casts assume both functions are present, which new_render_pipeline_state checks first. The
  // descriptor is copied so that run_draw can read the blend state.
  explicit SoftwareRenderPipeline(const metal::RenderPipelineDescriptor& d)
      : vertex(static_cast<const SoftwareFunction&>(*d.vertex_function).entry),
        fragment(static_cast<const SoftwareFunction&>(*d.fragment_function).entry),
        descriptor(d) {}
  const Entry* vertex;
  const Entry* fragment;
  metal::RenderPipelineDescriptor descriptor;
};

// Arguments set on an encoder, with the objects and byte copies they keep alive.
struct ArgumentSet {
  Bindings bindings;
  // Owns the buffers and byte copies that the bindings point into. Copies of an ArgumentSet taken
  // into commands share these, so earlier commands keep the values they were added with even after
  // later set calls.
  std::vector<std::shared_ptr<void>> kept;

  // The length is the number of bytes past the offset, or 0 when the offset is past the end.
  // Example: a 100-byte buffer at offset 40 gives 60; at offset 120 it gives 0. at() throws for
  // indices of 31 or more.
  void buffer(std::shared_ptr<metal::Buffer> buffer, std::size_t offset, std::size_t index) {
    bindings.arguments.at(index) = static_cast<unsigned char*>(buffer->contents()) + offset;
    bindings.lengths.at(index) = buffer->length() - std::min(offset, buffer->length());
    kept.push_back(std::move(buffer));
  }
  // The bytes are copied at the call and zero-padded to at least 16 bytes, while the true length
  // is recorded so value<T>() still rejects a short argument. Example: 4 bytes are stored in 16
  // with length 4.
  void bytes(const void* data, std::size_t length, std::size_t index) {
    auto copy = std::make_shared<std::vector<unsigned char>>(static_cast<const unsigned char*>(data),
                                                             static_cast<const unsigned char*>(data) + length);
    copy->resize(std::max<std::size_t>(length, 16));
    bindings.arguments.at(index) = copy->data();
    bindings.lengths.at(index) = length;
    kept.push_back(std::move(copy));
  }
};

using Command = std::function<void()>;  // throws on a fault

// ---- compute -------------------------------------------------------------------------------------

struct Dispatch {
  std::shared_ptr<SoftwareComputePipeline> pipeline;
  ArgumentSet arguments;
  // Number of threadgroups to run.
  std::size_t groups;
  // Threads per threadgroup.
  std::size_t threads;
  // Total threads; it can be less than groups * threads, which leaves the last group partial.
  std::size_t grid;
};

// The threadgroups of one worker thread: their threadgroup memory, meeting points and lane states.
class GroupRunner {
 public:
  // A worker range builds one runner with its own threadgroup memory. Its copied bindings point
  // into that memory, so concurrent runners never share it. The SIMD group count rounds up: 40
  // threads give 2 groups.
  GroupRunner(const Dispatch& d, const std::array<std::size_t, 8>& offsets, std::size_t memory_total)
      : d_(d),
        memory_(std::max<std::size_t>(memory_total, 16)),
        bindings_(d.arguments.bindings),
        simd_((d.threads + kSimdWidth - 1) / kSimdWidth),
        states_(d.threads) {
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      // A slot with no length gets a null pointer, so memory<T>() on it throws.
      bindings_.threadgroup[i] = bindings_.threadgroup_lengths[i] > 0 ? memory_.data() + offsets[i] : nullptr;
    }
    for (std::size_t index = 0; index < d.threads; ++index) {
      states_[index].threadgroup = &threadgroup_;
      states_[index].simd = &simd_[index / kSimdWidth];
      states_[index].simd_index = static_cast<unsigned>(index % kSimdWidth);
    }
  }

  // Runs threadgroup g; the text of its first fault, or nothing.
  std::string run(std::size_t g) {
    // Only the lanes inside the grid run; the last group may have fewer.
    const std::size_t active = lanes_in(g);
    // Threadgroup memory starts as all-ones bytes (NaN floats, 0xFFFFFFFF words) in every group, so
    // a kernel that reads what it never wrote shows it.
    std::fill(memory_.begin(), memory_.end(), static_cast<unsigned char>(0xFF));
    std::string fault;
    // Without fibers, one LaneState serves every lane in turn. The first exception stops the rest
    // of the group's lanes.
    if (!d_.pipeline->entry->lanes_meet) {
      // Independent lanes, one after another; a barrier would throw (the function has none).
      LaneState state;
      current_lane = &state;
      try {
        for (std::size_t index = 0; index < active; ++index) {
          // Set so that lane_simd_index still answers when the lanes don't meet.
          state.simd_index = static_cast<unsigned>(index % kSimdWidth);
          d_.pipeline->entry->compute(thread_of(g, index));
        }
      } catch (const std::exception& e) {
        fault = e.what();
      }
      current_lane = nullptr;
      return fault;
    }

    // Rendezvous and banks are reset per group, because a previous group, including one abandoned
    // in a deadlock, may have left state behind.
    threadgroup_.reset(static_cast<unsigned>(active));
    for (std::size_t s = 0; s < simd_.size(); ++s) {
      const std::size_t first = s * kSimdWidth;
      // The count is the lanes of this SIMD group that are present. With 40 active lanes, group 0
      // expects 32 and group 1 expects 8; a group entirely past the active lanes expects 0.
      simd_[s].rendezvous.reset(
          static_cast<unsigned>(active > first ? std::min<std::size_t>(kSimdWidth, active - first) : 0));
      simd_[s].clear(0);
      simd_[s].clear(1);
    }
    // Restarts every lane's bank parity at 0 so the lanes of a group agree on banks.
    for (LaneState& state : states_) state.exchanges = 0;
    // Exceptions are caught here so none crosses a fiber switch, and only the first fault is kept.
    // Leaving both rendezvous afterwards stops lanes that still wait from being held by one that
    // has ended.
    auto lane = [&](std::size_t index) {
      try {
        d_.pipeline->entry->compute(thread_of(g, index));
      } catch (const std::exception& e) {
        if (fault.empty()) fault = e.what();
      } catch (...) {
        if (fault.empty()) fault = "a shader function threw";
      }
      threadgroup_.leave();
      states_[index].simd->rendezvous.leave();
    };
    // Before each resume, the callback points current_lane at the lane about to run.
    const bool finished = fibers::run_lanes(active, lane, [&](std::size_t index) { current_lane = &states_[index]; });
    current_lane = nullptr;
    // A deadlock is reported only when no lane faulted first.
    if (!finished && fault.empty()) {
      fault = "the lanes of threadgroup " + std::to_string(g) + " of " + d_.pipeline->entry->name +
              " wait at different barriers";
    }
    return fault;
  }

 private:
  // Example: a grid of 100 with 32 threads gives group 3 min(32, 100 - 96) = 4 lanes.
  std::size_t lanes_in(std::size_t g) const { return std::min(d_.threads, d_.grid - g * d_.threads); }
  // The grid position is g * threads + index. The SIMD lane and group split the index by 32, e.g.
  // index 40 is lane 8 of SIMD group 1.
  ComputeThread thread_of(std::size_t g, std::size_t index) const {
    return ComputeThread{&bindings_,
                         static_cast<std::uint32_t>(g),
                         static_cast<std::uint32_t>(index),
                         static_cast<std::uint32_t>(d_.threads),
                         static_cast<std::uint32_t>(g * d_.threads + index),
                         static_cast<std::uint32_t>(index % kSimdWidth),
                         static_cast<std::uint32_t>(index / kSimdWidth)};
  }

  // Refers to the dispatch owned by the enclosing command, which outlives every runner.
  const Dispatch& d_;
  std::vector<unsigned char> memory_;
  Bindings bindings_;
  Rendezvous threadgroup_;
  std::vector<SimdGroup> simd_;
  std::vector<LaneState> states_;
};

// Runs every threadgroup of a dispatch. Lanes that meet at barriers run as fibers, and groups of
// such kernels are shared among the pool's threads (groups never wait for each other); lanes of other
// kernels run one after another on the caller's thread. The fault of the lowest group wins.
void run_dispatch(const Dispatch& d, const SoftwareDeviceParams& params) {
  // A thread count of zero is rejected here even when there are no groups, since this check comes
  // before the groups == 0 return.
  if (d.threads == 0 || d.threads > d.pipeline->max_total_threads_per_threadgroup()) {
    throw std::runtime_error("threads per threadgroup outside the pipeline's limit");
  }
  std::size_t memory_total = 0;
  std::array<std::size_t, 8> offsets{};
  // Each slot starts at a 16-byte multiple. Example: lengths 20 and 8 give offsets 0 and 32 and a
  // total of 48.
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    offsets[i] = memory_total;
    memory_total += (d.arguments.bindings.threadgroup_lengths[i] + 15) / 16 * 16;
  }
  if (memory_total > params.max_threadgroup_memory) throw std::runtime_error("threadgroup memory over the limit");
  if (d.groups == 0) return;

  std::mutex fault_mutex;
  // Starts at `groups`, which no real group index reaches, meaning no fault yet.
  std::size_t fault_group = d.groups;
  std::string fault;
  std::atomic<bool> failed{false};
  // Ranges may run concurrently, so a later group can fail first. Comparing g keeps the lowest
  // failing group's message, and `failed` stops every range from starting further groups.
  auto run_groups = [&](std::size_t begin, std::size_t end) {
    GroupRunner runner(d, offsets, memory_total);
    for (std::size_t g = begin; g < end && !failed.load(); ++g) {
      std::string group_fault = runner.run(g);
      if (group_fault.empty()) continue;
      std::lock_guard<std::mutex> lock(fault_mutex);
      if (g < fault_group) {
        fault_group = g;
        fault = std::move(group_fault);
      }
      failed = true;  // the dispatch has failed: start no more groups
    }
  };
  if (d.pipeline->entry->lanes_meet) {
    // The pool's threads keep their fibers from one dispatch to the next.
    tessaloom_core::parallel::for_ranges(d.groups, 4, run_groups);
  } else {
    run_groups(0, d.groups);
  }
  // Rethrown as a runtime_error, which commit turns into the buffer's error text.
  if (!fault.empty()) throw std::runtime_error(fault);
}

class SoftwareComputeEncoder final : public metal::ComputeCommandEncoder {
 public:
  SoftwareComputeEncoder(SoftwareDevice& device, std::vector<Command>& commands)
      : device_(device), commands_(commands) {}
  void set_pipeline(std::shared_ptr<metal::ComputePipelineState> pipeline) override {
    pipeline_ = std::static_pointer_cast<SoftwareComputePipeline>(std::move(pipeline));
  }
  void set_buffer(std::shared_ptr<metal::Buffer> buffer, std::size_t offset, std::size_t index) override {
    arguments_.buffer(std::move(buffer), offset, index);
  }
  void set_bytes(const void* bytes, std::size_t length, std::size_t index) override {
    arguments_.bytes(bytes, length, index);
  }
  void set_threadgroup_memory_length(std::size_t length, std::size_t index) override {
    arguments_.bindings.threadgroup_lengths.at(index) = length;
  }
  // Every group is full, so the grid is groups * threads.
  void dispatch_threadgroups(std::size_t groups, std::size_t threads) override {
    add(groups, threads, groups * threads);
  }
  // The group count rounds up: a grid of 100 with 32 threads gives 4 groups, the last with 4
  // lanes. Zero threads gives 0 groups, and the dispatch then throws when it runs.
  void dispatch_threads(std::size_t grid, std::size_t threads) override {
    add(threads == 0 ? 0 : (grid + threads - 1) / threads, threads, grid);
  }
  void end_encoding() override { ended_ = true; }

 private:
  // The pipeline and a snapshot of the arguments are taken now. The record is logged when the
  // command runs, before executing, so a dispatch that faults is still listed.
  void add(std::size_t groups, std::size_t threads, std::size_t grid) {
    if (ended_ || !pipeline_) throw std::logic_error("dispatch on an ended encoder or without a pipeline");
    DispatchRecord record{pipeline_->entry->name, groups, threads, grid, arguments_.bindings.threadgroup_lengths, {}};
    record.argument_lengths = arguments_.bindings.lengths;
    Dispatch dispatch{pipeline_, arguments_, groups, threads, grid};
    SoftwareDevice* device = &device_;
    commands_.push_back([device, dispatch = std::move(dispatch), record = std::move(record)] {
      device->record(record);
      run_dispatch(dispatch, device->params());
    });
  }
  SoftwareDevice& device_;
  std::vector<Command>& commands_;
  std::shared_ptr<SoftwareComputePipeline> pipeline_;
  ArgumentSet arguments_;
  bool ended_ = false;
};

// ---- rendering -----------------------------------------------------------------------------------

unsigned char to_unorm8(double value) {
  const double clamped = std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
  return static_cast<unsigned char>(std::nearbyint(clamped * 255.0));
}

// Values not named in the switch give 0.
float blend_factor(metal::BlendFactor factor, float source_alpha) {
  switch (factor) {
    case metal::BlendFactor::Zero: return 0.0f;
    case metal::BlendFactor::One: return 1.0f;
    case metal::BlendFactor::SourceAlpha: return source_alpha;
    case metal::BlendFactor::OneMinusSourceAlpha: return 1.0f - source_alpha;
  }
  return 0.0f;
}

struct DrawCall {
  std::shared_ptr<SoftwareRenderPipeline> pipeline;
  ArgumentSet vertex_arguments;
  ArgumentSet fragment_arguments;
  std::size_t start;
  std::size_t count;
};

// Point sprites: the vertex function places each point; every pixel whose centre lies inside the
// sprite's square runs the fragment function and is blended in draw order.
void run_draw(const DrawCall& draw, SoftwareTexture& target) {
  const auto width = static_cast<double>(target.width());
  const auto height = static_cast<double>(target.height());
  const auto& blend = draw.pipeline->descriptor;
  LaneState state;
  current_lane = &state;
  for (std::size_t id = draw.start; id < draw.start + draw.count; ++id) {
    const PointStage point =
        draw.pipeline->vertex->vertex(draw.vertex_arguments.bindings, static_cast<std::uint32_t>(id));
    const double w = point.position[3];
    const double x = point.position[0], y = point.position[1], z = point.position[2];
    // The negated form also rejects NaN coordinates, and a negative w fails the x test.
    if (!(std::fabs(x) <= w && std::fabs(y) <= w && z >= 0.0 && z <= w)) continue;  // clipped
    // Clip space is mapped to pixels with y flipped: x/w = 0 on a 64-wide target gives a centre of
    // 32.
    const double centre_x = (x / w + 1.0) * 0.5 * width;
    const double centre_y = (1.0 - y / w) * 0.5 * height;
    // Sizes are clamped to between 1 and 511 pixels.
    const double size = std::clamp(static_cast<double>(point.point_size), 1.0, 511.0);
    const double left = centre_x - size / 2, top = centre_y - size / 2;
    // The candidate range is clamped to the target. Example: centre 32 and size 4 give left 30 and
    // columns 30..34; column 34 is then skipped because its centre, 34.5, is not below 34. A
    // sprite wholly off the left edge makes last_col negative, so no column runs.
    const auto first_col = static_cast<long>(std::max(0.0, std::floor(left)));
    const auto last_col = static_cast<long>(std::min(width - 1, std::ceil(left + size)));
    const auto first_row = static_cast<long>(std::max(0.0, std::floor(top)));
    const auto last_row = static_cast<long>(std::min(height - 1, std::ceil(top + size)));
    for (long row = first_row; row <= last_row; ++row) {
      const double pixel_y = static_cast<double>(row) + 0.5;
      if (pixel_y < top || pixel_y >= top + size) continue;
      for (long col = first_col; col <= last_col; ++col) {
        const double pixel_x = static_cast<double>(col) + 0.5;
        if (pixel_x < left || pixel_x >= left + size) continue;
        float colour[4];
        // Reset for every pixel, because lane_discard_fragment only ever sets it.
        state.discarded = false;
        // The point coordinates run from 0 up to but not including 1 across the sprite, e.g.
        // column 30 of the example gives (30.5 - 30) / 4 = 0.125.
        const bool kept = draw.pipeline->fragment->fragment(draw.fragment_arguments.bindings, point,
                                                            static_cast<float>((pixel_x - left) / size),
                                                            static_cast<float>((pixel_y - top) / size), colour);
        // Either returning false or calling lane_discard_fragment drops the pixel.
        if (!kept || state.discarded) continue;
        unsigned char* pixel = target.pixels.data() + (static_cast<std::size_t>(row) * target.width() + col) * 4;
        float source[4];
        // The fragment colour is clamped before blending.
        for (int c = 0; c < 4; ++c) source[c] = std::clamp(colour[c], 0.0f, 1.0f);
        for (int c = 0; c < 4; ++c) {
          const float destination = static_cast<float>(pixel[c]) / 255.0f;
          float out = source[c];
          // Blending computes source * source factor + destination * destination factor, with
          // alpha using the alpha factors and every factor fed the source alpha. Example: source
          // 1.0 with alpha 0.5 over destination 0, using SourceAlpha and OneMinusSourceAlpha,
          // gives 0.5, stored as 128.
          if (blend.blending_enabled) {
            const bool alpha = c == 3;
            out = source[c] * blend_factor(alpha ? blend.source_alpha : blend.source_rgb, source[3]) +
                  destination * blend_factor(alpha ? blend.destination_alpha : blend.destination_rgb, source[3]);
          }
          pixel[c] = to_unorm8(out);
        }
      }
    }
  }
  current_lane = nullptr;
}

class SoftwareRenderEncoder final : public metal::RenderCommandEncoder {
 public:
  // The clear is queued when the encoder is created, so it runs before any draw of this pass. The
  // clear colour is converted to bytes now.
  SoftwareRenderEncoder(SoftwareDevice& device, std::vector<Command>& commands, const metal::RenderPassDescriptor& pass)
      : device_(device), commands_(commands) {
    auto target = std::static_pointer_cast<SoftwareTexture>(pass.target);
    std::array<unsigned char, 4> clear{};
    for (int c = 0; c < 4; ++c) clear[c] = to_unorm8(pass.clear_colour[c]);
    target_ = target;
    commands_.push_back([target, clear] {
      for (std::size_t i = 0; i < target->pixels.size(); i += 4) std::memcpy(&target->pixels[i], clear.data(), 4);
    });
  }
  void set_pipeline(std::shared_ptr<metal::RenderPipelineState> pipeline) override {
    pipeline_ = std::static_pointer_cast<SoftwareRenderPipeline>(std::move(pipeline));
  }
  void set_vertex_buffer(std::shared_ptr<metal::Buffer> buffer, std::size_t offset, std::size_t index) override {
    vertex_.buffer(std::move(buffer), offset, index);
  }
  void set_vertex_bytes(const void* bytes, std::size_t length, std::size_t index) override {
    vertex_.bytes(bytes, length, index);
  }
  void set_fragment_bytes(const void* bytes, std::size_t length, std::size_t index) override {
    fragment_.bytes(bytes, length, index);
  }
  // Takes the current pipeline and copies of both argument sets; the draw is counted when the
  // command runs.
  void draw_points(std::size_t start, std::size_t count) override {
    if (ended_ || !pipeline_) throw std::logic_error("draw on an ended encoder or without a pipeline");
    DrawCall draw{pipeline_, vertex_, fragment_, start, count};
    SoftwareDevice* device = &device_;
    commands_.push_back([device, draw = std::move(draw), target = target_] {
      device->record_draw();
      run_draw(draw, *target);
    });
  }
  void end_encoding() override { ended_ = true; }

 private:
  SoftwareDevice& device_;
  std::vector<Command>& commands_;
  std::shared_ptr<SoftwareTexture> target_;
  std::shared_ptr<SoftwareRenderPipeline> pipeline_;
  ArgumentSet vertex_;
  ArgumentSet fragment_;
  bool ended_ = false;
};

// ---- command buffers and the queue ---------------------------------------------------------------

class SoftwareCommandBuffer final : public metal::CommandBuffer, Counted {
 public:
  explicit SoftwareCommandBuffer(SoftwareDevice& device) : Counted(device.live_counter()), device_(device) {}
  std::shared_ptr<metal::ComputeCommandEncoder> compute_command_encoder() override {
    return std::make_shared<SoftwareComputeEncoder>(device_, commands_);
  }
  std::shared_ptr<metal::RenderCommandEncoder> render_command_encoder(
      const metal::RenderPassDescriptor& pass) override {
    return std::make_shared<SoftwareRenderEncoder>(device_, commands_, pass);
  }
  // Runs the commands in order at once; the first fault ends the buffer in the Error state.
  void commit() override {
    // A command buffer can be committed only once; a second commit throws.
    if (status_ != metal::CommandBufferStatus::NotEnqueued) throw std::logic_error("command buffer committed twice");
    status_ = metal::CommandBufferStatus::Committed;
    // A failing device ends the buffer in Error without running any command, and the error text
    // stays empty.
    if (device_.failing()) {
      status_ = metal::CommandBufferStatus::Error;
      return;
    }
    try {
      // Commands run synchronously in order, and the first exception skips the rest.
      for (const Command& command : commands_) command();
      status_ = metal::CommandBufferStatus::Completed;
    } catch (const std::exception& e) {
      error = e.what();
      status_ = metal::CommandBufferStatus::Error;
    }
    // Clearing the list drops the kept buffers and byte copies whether the run succeeded or not.
    commands_.clear();
  }
  // Nothing to wait for: commit has already run every command.
  void wait_until_completed() override {}
  metal::CommandBufferStatus status() const override { return status_; }
  std::string error;

 private:
  SoftwareDevice& device_;
  std::vector<Command> commands_;
  metal::CommandBufferStatus status_ = metal::CommandBufferStatus::NotEnqueued;
};

class SoftwareQueue final : public metal::CommandQueue {
 public:
  explicit SoftwareQueue(SoftwareDevice& device) : device_(device) {}
  std::shared_ptr<metal::CommandBuffer> command_buffer() override {
    return std::make_shared<SoftwareCommandBuffer>(device_);
  }

 private:
  SoftwareDevice& device_;
};

}  // namespace

// ---- the lane runtime ------------------------------------------------------------------------------

void lane_threadgroup_barrier() { meeting(lane().threadgroup).arrive_and_wait(); }
// The rendezvous counts only the lanes of this lane's SIMD group.
void lane_simdgroup_barrier() { meeting(lane().simd).rendezvous.arrive_and_wait(); }
unsigned lane_simd_index() { return lane().simd_index; }

// The value goes into this lane's slot in the bank chosen by its exchange parity; `bytes` must not
// exceed kSimdSlotBytes. After the meeting, the mask holds only the lanes that published, so a
// lane that has already returned has no bit. Example: exchange 0 fills bank 0, and the completion
// of exchange 1 clears bank 0 ready for exchange 2.
const unsigned char* lane_simd_publish(const void* value, unsigned bytes, std::uint32_t* published) {
  LaneState& state = lane();
  SimdGroup& group = meeting(state.simd);
  const unsigned bank = state.exchanges++ & 1u;
  std::memcpy(group.slots[bank] + state.simd_index * kSimdSlotBytes, value, bytes);
  group.published[bank] |= 1u << state.simd_index;
  // The last lane in clears the other bank: every lane is done with that exchange.
  group.rendezvous.arrive_and_wait([&group, bank] { group.clear(bank ^ 1u); });
  *published = group.published[bank];
  // Points into the group's bank, which is valid until this lane's next exchange.
  return group.slots[bank];
}

// The bank of this lane's latest exchange. Before any exchange the count is 0, so (0 - 1) & 1 is
// bank 1, which the reset cleared, and the result is null.
const unsigned char* lane_simd_shared_result() {
  LaneState& state = lane();
  const unsigned bank = (state.exchanges - 1) & 1u;
  return meeting(state.simd).has_result[bank] ? state.simd->result[bank] : nullptr;
}

// Writes into the same bank as lane_simd_shared_result reads. The result stays visible until the
// next exchange completes and clears this bank.
void lane_simd_share_result(const void* result, unsigned bytes) {
  LaneState& state = lane();
  const unsigned bank = (state.exchanges - 1) & 1u;
  std::memcpy(meeting(state.simd).result[bank], result, bytes);
  state.simd->has_result[bank] = true;
}

void lane_discard_fragment() { lane().discarded = true; }

// Compute entries keep their flag. Every overload always returns true.
bool register_function(const char* name, const char* source, ComputeEntry entry, bool lanes_meet) {
  registry().push_back(Entry{Stage::Compute, name, source, entry, nullptr, nullptr, lanes_meet});
  return true;
}
// Vertex functions run without fibers whatever flag they were registered with.
bool register_function(const char* name, const char* source, VertexEntry entry, bool) {
  registry().push_back(Entry{Stage::Vertex, name, source, nullptr, entry, nullptr, false});
  return true;
}
bool register_function(const char* name, const char* source, FragmentEntry entry, bool) {
  registry().push_back(Entry{Stage::Fragment, name, source, nullptr, nullptr, entry, false});
  return true;
}

// ---- the device ----------------------------------------------------------------------------------

SoftwareDevice::SoftwareDevice(SoftwareDeviceParams params) : params_(params) {}

std::shared_ptr<metal::CommandQueue> SoftwareDevice::new_command_queue() {
  return std::make_shared<SoftwareQueue>(*this);
}

// Every registered function whose source text matches exactly joins the library. The language
// version is only logged, together with whether any function matched.
metal::Outcome<metal::Library> SoftwareDevice::new_library_with_source(std::string_view source,
                                                                       std::optional<metal::LanguageVersion> language) {
  std::vector<const Entry*> entries;
  for (const Entry& entry : registry()) {
    if (entry.source == source) entries.push_back(&entry);
  }
  {
    std::lock_guard<std::mutex> lock(log_mutex_);
    compilations_.push_back(CompileRecord{language, !entries.empty()});
  }
  // An empty match is reported as an error string rather than an empty library.
  if (entries.empty()) return std::string("program_source: error: no compiled shader has this source text");
  return std::make_shared<SoftwareLibrary>(std::move(entries));
}

metal::Outcome<metal::ComputePipelineState> SoftwareDevice::new_compute_pipeline_state(
    const metal::Function& function) {
  const Entry* entry = static_cast<const SoftwareFunction&>(function).entry;
  // Only compute entries can back a compute pipeline.
  if (entry->stage != Stage::Compute) return std::string("function '" + entry->name + "' is not a kernel");
  return std::make_shared<SoftwareComputePipeline>(entry, params_.max_threads_per_threadgroup);
}

metal::Outcome<metal::RenderPipelineState> SoftwareDevice::new_render_pipeline_state(
    const metal::RenderPipelineDescriptor& descriptor) {
  // Both functions must be present and of the right stage before the pipeline's constructor casts
  // them.
  if (!descriptor.vertex_function || !descriptor.fragment_function) return std::string("missing shader function");
  const auto& v = static_cast<const SoftwareFunction&>(*descriptor.vertex_function);
  const auto& f = static_cast<const SoftwareFunction&>(*descriptor.fragment_function);
  if (v.entry->stage != Stage::Vertex) return std::string("function '" + v.entry->name + "' is not a vertex function");
  if (f.entry->stage != Stage::Fragment) {
    return std::string("function '" + f.entry->name + "' is not a fragment function");
  }
  return std::make_shared<SoftwareRenderPipeline>(descriptor);
}

std::shared_ptr<metal::Buffer> SoftwareDevice::new_buffer(std::size_t length) {
  // A zero length gives null, so new_buffer_with_bytes then copies nothing.
  if (length == 0) return nullptr;
  return std::make_shared<SoftwareBuffer>(live_, length);
}

std::shared_ptr<metal::Buffer> SoftwareDevice::new_buffer_with_bytes(const void* bytes, std::size_t length) {
  auto buffer = new_buffer(length);
  if (buffer) std::memcpy(buffer->contents(), bytes, length);
  return buffer;
}

std::shared_ptr<metal::Texture> SoftwareDevice::new_render_target(std::size_t width, std::size_t height) {
  constexpr std::size_t kLargestSide = 16384;  // Metal's limit for 2-D textures
  // A zero or oversized side gives null instead of a texture.
  if (width == 0 || height == 0 || width > kLargestSide || height > kLargestSide) return nullptr;
  return std::make_shared<SoftwareTexture>(live_, width, height);
}

// Returns a copy taken under the lock, since commands append to the logs while they run.
std::vector<CompileRecord> SoftwareDevice::compilations() const {
  std::lock_guard<std::mutex> lock(log_mutex_);
  return compilations_;
}
std::vector<DispatchRecord> SoftwareDevice::dispatches() const {
  std::lock_guard<std::mutex> lock(log_mutex_);
  return dispatches_;
}
std::size_t SoftwareDevice::draws() const {
  std::lock_guard<std::mutex> lock(log_mutex_);
  return draws_;
}
void SoftwareDevice::record(DispatchRecord record) {
  std::lock_guard<std::mutex> lock(log_mutex_);
  dispatches_.push_back(std::move(record));
}
void SoftwareDevice::record_draw() {
  std::lock_guard<std::mutex> lock(log_mutex_);
  ++draws_;
}

}  // namespace tessaloom_software
