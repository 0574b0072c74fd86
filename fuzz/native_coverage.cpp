// Coverage feedback for fuzzing the extension, linked in only by the fuzzing build
// (-DVOREL_FUZZ_COVERAGE=ON, see fuzz/sanitized_env.sh).
//
// GCC's -fsanitize-coverage=trace-pc calls __sanitizer_cov_trace_pc() at the top of every basic
// block, and trace-cmp calls __sanitizer_cov_trace_cmp*() / _switch() before every integer
// comparison and switch. The fuzzer's libFuzzer no longer takes the trace-pc callback (its own
// __sanitizer_cov_trace_pc exits the process); it learns coverage only from arrays of 8-bit
// counters registered with __sanitizer_cov_8bit_counters_init. So the callbacks are defined here,
// hidden in the module: each block transition (AFL-style hash of the previous and the current
// block's address) bumps one counter of a fixed table, and that table is handed to libFuzzer at
// load time. The comparison callbacks are forwarded by tail call, so the fuzzer still sees the
// comparison's own call site; they feed its table of recent comparisons (used by its mutations)
// and -use_value_profile=1.
//
// The fuzzer is found at run time among the loaded objects; without one (the test suite run
// against this build) the counters are bumped and never read, and comparisons go nowhere, so the
// module imports and works the same. The fuzzer's libFuzzer is loaded only when fuzzing starts,
// so the fuzz target imports the module after that (fuzz/fuzz_deserialize.py).
//
// This file itself must carry no coverage or sanitizer instrumentation: a callback calling itself
// would never return.
#include <dlfcn.h>
#include <link.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace {

// Many more slots than the reader and predictor paths have block transitions, so collisions
// stay rare; libFuzzer clears and scans the whole table once per input, a few microseconds.
constexpr std::size_t kSlots = std::size_t{1} << 18;

alignas(64) std::uint8_t counters[kSlots];

// libFuzzer pairs every counter with a {pc, flags} entry and counts the entries whose counter
// was hit as its "cov:" figure. A slot stands for a hashed transition, not for one address, so
// the entries carry the slot's own address (unique, never symbolized unless -print_pcs=1).
struct PcEntry {
  std::uintptr_t pc, flags;
};
PcEntry pc_table[kSlots];

// Per thread, so that a worker thread's blocks do not make transitions out of the caller's.
[[gnu::tls_model("initial-exec")]] thread_local std::uintptr_t previous_block;

using Cmp1 = void (*)(std::uint8_t, std::uint8_t);
using Cmp2 = void (*)(std::uint16_t, std::uint16_t);
using Cmp4 = void (*)(std::uint32_t, std::uint32_t);
using Cmp8 = void (*)(std::uint64_t, std::uint64_t);
using Switch = void (*)(std::uint64_t, std::uint64_t*);
struct Sinks {
  Cmp1 cmp1, const_cmp1;
  Cmp2 cmp2, const_cmp2;
  Cmp4 cmp4, const_cmp4;
  Cmp8 cmp8, const_cmp8;
  Switch switch_;
};
Sinks sinks{};

// The loaded object that holds libFuzzer, opened again without changing its scope: the fuzzer
// loads it privately (RTLD_LOCAL) and must keep believing that no other libFuzzer is around.
int find_fuzzer(dl_phdr_info* info, std::size_t, void* out) {
  if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
  void* handle = dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return 0;
  if (dlsym(handle, "LLVMFuzzerRunDriver") != nullptr) {
    *static_cast<void**>(out) = handle;
    return 1;
  }
  dlclose(handle);
  return 0;
}

[[gnu::constructor]] void register_with_fuzzer() {
  void* fuzzer = nullptr;
  dl_iterate_phdr(find_fuzzer, &fuzzer);
  if (fuzzer == nullptr) return;
  auto find = [fuzzer]<class F>(F& out, const char* name) { out = reinterpret_cast<F>(dlsym(fuzzer, name)); };
  void (*counters_init)(std::uint8_t*, std::uint8_t*) = nullptr;
  void (*pcs_init)(const std::uintptr_t*, const std::uintptr_t*) = nullptr;
  find(counters_init, "__sanitizer_cov_8bit_counters_init");
  find(pcs_init, "__sanitizer_cov_pcs_init");
  if (counters_init == nullptr || pcs_init == nullptr) return;
  for (std::size_t i = 0; i < kSlots; ++i) pc_table[i] = {reinterpret_cast<std::uintptr_t>(&counters[i]), 0};
  counters_init(counters, counters + kSlots);
  pcs_init(&pc_table[0].pc, &pc_table[0].pc + 2 * kSlots);
  find(sinks.cmp1, "__sanitizer_cov_trace_cmp1");
  find(sinks.const_cmp1, "__sanitizer_cov_trace_const_cmp1");
  find(sinks.cmp2, "__sanitizer_cov_trace_cmp2");
  find(sinks.const_cmp2, "__sanitizer_cov_trace_const_cmp2");
  find(sinks.cmp4, "__sanitizer_cov_trace_cmp4");
  find(sinks.const_cmp4, "__sanitizer_cov_trace_const_cmp4");
  find(sinks.cmp8, "__sanitizer_cov_trace_cmp8");
  find(sinks.const_cmp8, "__sanitizer_cov_trace_const_cmp8");
  find(sinks.switch_, "__sanitizer_cov_trace_switch");
  std::fprintf(stderr, "INFO: vorel native coverage: %zu 8-bit counters registered with libFuzzer\n", kSlots);
}

}  // namespace

#define VOREL_COVERAGE_CALLBACK extern "C" [[gnu::visibility("hidden")]] void

VOREL_COVERAGE_CALLBACK __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t block = ((pc ^ (pc >> 16)) * 0x9E3779B97F4A7C15u) >> 40;
  ++counters[(block ^ previous_block) & (kSlots - 1)];
  // Shifted so that A->B and B->A, and a block looping onto itself, get slots of their own.
  previous_block = block >> 1;
}

// Floating-point comparisons are numerous in the numerical code and their operands say nothing
// about the input's structure: they are dropped rather than flooding the value profile.
VOREL_COVERAGE_CALLBACK __sanitizer_cov_trace_cmpf(float, float) {}
VOREL_COVERAGE_CALLBACK __sanitizer_cov_trace_cmpd(double, double) {}

// Each integer comparison goes on to the fuzzer's own hook, when one is loaded.
#define VOREL_FORWARD_CMP(name, T) \
  VOREL_COVERAGE_CALLBACK __sanitizer_cov_trace_##name(T a, T b) { \
    if (sinks.name) sinks.name(a, b);                                 \
  }
VOREL_FORWARD_CMP(cmp1, std::uint8_t)
VOREL_FORWARD_CMP(const_cmp1, std::uint8_t)
VOREL_FORWARD_CMP(cmp2, std::uint16_t)
VOREL_FORWARD_CMP(const_cmp2, std::uint16_t)
VOREL_FORWARD_CMP(cmp4, std::uint32_t)
VOREL_FORWARD_CMP(const_cmp4, std::uint32_t)
VOREL_FORWARD_CMP(cmp8, std::uint64_t)
VOREL_FORWARD_CMP(const_cmp8, std::uint64_t)
VOREL_COVERAGE_CALLBACK __sanitizer_cov_trace_switch(std::uint64_t value, std::uint64_t* cases) {
  if (sinks.switch_) sinks.switch_(value, cases);
}
