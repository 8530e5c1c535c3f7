// macOS declares the ucontext routines only to XSI sources (and its own extensions only with the
// Darwin flag beside it); both must come before the first system header.
#if defined(__APPLE__) && !defined(_XOPEN_SOURCE)
#define _XOPEN_SOURCE 700
#define _DARWIN_C_SOURCE
#endif

#include "tests/cpp/gpu/software/lane_fibers.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define TESSALOOM_FIBER_ASAN 1
#endif

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

namespace tessaloom_software::fibers {

namespace {

// Every lane's stack; shader functions keep small frames, but sanitizer builds make them larger.
constexpr std::size_t kStackBytes = 256 * 1024;

// A stack with an inaccessible page below it, so an overflow faults instead of writing into
// whatever lies beneath.
class Stack {
 public:
  Stack() {
    guard_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* mapping = mmap(nullptr, guard_ + kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<unsigned char*>(mapping);
    mprotect(base_, guard_, PROT_NONE);
  }
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  ~Stack() { munmap(base_, guard_ + kStackBytes); }
  unsigned char* bottom() const { return base_ + guard_; }

 private:
  unsigned char* base_ = nullptr;
  std::size_t guard_ = 0;
};

struct Fiber {
  std::unique_ptr<Stack> stack = std::make_unique<Stack>();
#if defined(__x86_64__)
  void* sp = nullptr;
#else
  ucontext_t context{};
#endif
  bool waiting = false;
  bool finished = true;
  bool abandoned = false;  // left suspended by a deadlocked dispatch
  void* fake_stack = nullptr;
};

struct Scheduler {
  std::vector<std::unique_ptr<Fiber>> fibers;  // kept across dispatches
  std::size_t running = 0;
  bool inside = false;
  const FunctionRef<void(std::size_t)>* lane = nullptr;
#if defined(__x86_64__)
  void* main_sp = nullptr;
#else
  ucontext_t main_context{};
#endif
  void* main_fake_stack = nullptr;
  const void* main_bottom = nullptr;
  std::size_t main_size = 0;
};

Scheduler& scheduler() {
  thread_local Scheduler s;
  return s;
}

// Sanitizer bookkeeping of the stack switches (nothing in other builds).
void start_switch([[maybe_unused]] void** fake_stack_save, [[maybe_unused]] const void* bottom,
                  [[maybe_unused]] std::size_t size) {
#if defined(TESSALOOM_FIBER_ASAN)
  __sanitizer_start_switch_fiber(fake_stack_save, bottom, size);
#endif
}
void finish_switch([[maybe_unused]] void* fake_stack, [[maybe_unused]] const void** old_bottom,
                   [[maybe_unused]] std::size_t* old_size) {
#if defined(TESSALOOM_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(fake_stack, old_bottom, old_size);
#endif
}

}  // namespace

}  // namespace tessaloom_software::fibers

#if defined(__x86_64__)
// Saves the callee-saved registers and the floating-point control words on the current stack,
// stores the stack pointer in *save_sp, and resumes the stack at load_sp the same way.
extern "C" void tessaloom_fiber_switch(void** save_sp, void* load_sp);
asm(R"(
  .text
  .p2align 4
  .globl tessaloom_fiber_switch
  .hidden tessaloom_fiber_switch
  .type tessaloom_fiber_switch, @function
tessaloom_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size tessaloom_fiber_switch, .-tessaloom_fiber_switch
  .section .note.GNU-stack,"",@progbits
  .text
)");
#endif

namespace tessaloom_software::fibers {

namespace {

void switch_to_main(Scheduler& s, Fiber& f) {
#if defined(__x86_64__)
  tessaloom_fiber_switch(&f.sp, s.main_sp);
#else
  swapcontext(&f.context, &s.main_context);
#endif
}

void switch_to_fiber(Scheduler& s, Fiber& f) {
#if defined(__x86_64__)
  tessaloom_fiber_switch(&s.main_sp, f.sp);
#else
  swapcontext(&s.main_context, &f.context);
#endif
}

[[noreturn]] void fiber_entry() {
  Scheduler& s = scheduler();
  finish_switch(nullptr, &s.main_bottom, &s.main_size);
  const std::size_t index = s.running;
  (*s.lane)(index);
  Fiber& f = *s.fibers[index];
  f.finished = true;
  start_switch(nullptr, s.main_bottom, s.main_size);  // this fiber's frames end here
  switch_to_main(s, f);
  __builtin_unreachable();
}

void start(Fiber& f) {
  unsigned char* bottom = f.stack->bottom();
#if defined(TESSALOOM_FIBER_ASAN)
  // Frames of a lane that never returned may have left their poisoned guards behind.
  if (f.abandoned) ASAN_UNPOISON_MEMORY_REGION(bottom, kStackBytes);
#endif
  f.abandoned = false;
  f.waiting = false;
  f.finished = false;
  f.fake_stack = nullptr;
#if defined(__x86_64__)
  auto* top =
      reinterpret_cast<std::uint64_t*>(reinterpret_cast<std::uintptr_t>(bottom + kStackBytes) & ~std::uintptr_t{15});
  *--top = 0;  // the entry's return address, never used: the entry starts as if called
  *--top = reinterpret_cast<std::uint64_t>(&fiber_entry);
  for (int reg = 0; reg < 6; ++reg) *--top = 0;
  *--top = (std::uint64_t{0x037F} << 32) | 0x1F80;  // default x87 control word and MXCSR
  f.sp = top;
#else
  getcontext(&f.context);
  f.context.uc_stack.ss_sp = bottom;
  f.context.uc_stack.ss_size = kStackBytes;
  f.context.uc_link = nullptr;
  makecontext(&f.context, reinterpret_cast<void (*)()>(&fiber_entry), 0);
#endif
}

void resume(Scheduler& s, std::size_t index) {
  Fiber& f = *s.fibers[index];
  s.running = index;
  start_switch(&s.main_fake_stack, f.stack->bottom(), kStackBytes);
  switch_to_fiber(s, f);
  finish_switch(s.main_fake_stack, nullptr, nullptr);
}

}  // namespace

bool run_lanes(std::size_t count, FunctionRef<void(std::size_t)> lane, FunctionRef<void(std::size_t)> on_resume) {
  Scheduler& s = scheduler();
  if (s.inside) throw std::logic_error("lanes started from inside a lane");
  while (s.fibers.size() < count) s.fibers.push_back(std::make_unique<Fiber>());
  for (std::size_t i = 0; i < count; ++i) start(*s.fibers[i]);
  s.lane = &lane;
  s.inside = true;
  bool deadlocked = false;
  for (;;) {
    bool ran = false;
    bool left = false;
    for (std::size_t i = 0; i < count; ++i) {
      Fiber& f = *s.fibers[i];
      if (f.finished) continue;
      left = true;
      if (f.waiting) continue;
      on_resume(i);
      resume(s, i);
      ran = true;
    }
    if (!left) break;
    if (!ran) {
      deadlocked = true;
      for (std::size_t i = 0; i < count; ++i) {
        if (!s.fibers[i]->finished) s.fibers[i]->abandoned = true;
        s.fibers[i]->finished = true;
      }
      break;
    }
  }
  s.inside = false;
  s.lane = nullptr;
  return !deadlocked;
}

std::size_t current() {
  const Scheduler& s = scheduler();
  if (!s.inside) throw std::logic_error("no lane is running");
  return s.running;
}

void wait() {
  Scheduler& s = scheduler();
  if (!s.inside) throw std::logic_error("no lane is running");
  Fiber& f = *s.fibers[s.running];
  f.waiting = true;
  start_switch(&f.fake_stack, s.main_bottom, s.main_size);
  switch_to_main(s, f);
  finish_switch(f.fake_stack, &s.main_bottom, &s.main_size);
}

void release(std::size_t lane) { scheduler().fibers.at(lane)->waiting = false; }

}  // namespace tessaloom_software::fibers
