// What a thread that spins tells the processor.
#ifndef KV_BASE_CPU_H_
#define KV_BASE_CPU_H_

namespace kv {

// Tells the processor that this thread is spinning on a value that another core will change,
// so that it yields the core's shared resources meanwhile. Nothing on processors without such
// a hint.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace kv

#endif  // KV_BASE_CPU_H_
