// Global accesses of a kernel against the allocations live when its launch
// began, as a memory checker on the hardware sees them: an access outside
// every allocation would fault (or, worse, hit another tensor unseen).
#include <algorithm>
#include <cstdio>
#include <string>

#include "block_context.h"

namespace cuda_emu {

namespace {
std::string hex(uintptr_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%zx", static_cast<size_t>(v));
    return buf;
}

std::string allocation(const std::pair<uintptr_t, size_t> &a) {
    return "the live allocation [" + hex(a.first) + ", " + hex(a.first + a.second) + ") of " + std::to_string(a.second) + " bytes";
}

// Where [addr, addr + bytes) lies against the allocation closest to it.
std::string nearest(const std::vector<std::pair<uintptr_t, size_t>> &live, std::vector<std::pair<uintptr_t, size_t>>::const_iterator above,
                    uintptr_t addr, size_t bytes) {
    std::string below_text, above_text;
    uintptr_t below_gap = ~uintptr_t(0), above_gap = ~uintptr_t(0);
    if (above != live.begin()) {
        const auto &a = *(above - 1);
        const uintptr_t end = a.first + a.second;
        if (addr < end) {
            below_gap = 0;
            below_text = "it runs " + std::to_string(addr + bytes - end) + " bytes past the end of " + allocation(a);
        } else {
            below_gap = addr - end;
            below_text = "it begins " + std::to_string(below_gap) + " bytes past the end of " + allocation(a);
        }
    }
    if (above != live.end()) {
        above_gap = above->first - addr;
        above_text = "it begins " + std::to_string(above_gap) + " bytes below the start of " + allocation(*above);
    }
    return below_gap <= above_gap ? below_text : above_text;
}
}  // namespace

void check_global_access(const BlockContext &b, const void *p, size_t bytes, const char *what, const void *pc) {
    const auto addr = reinterpret_cast<uintptr_t>(p);
    if (addr >= b.last_allocation_lo && addr + bytes <= b.last_allocation_hi && addr + bytes >= addr) return;
    const Fiber &own = b.current->fiber;
    const auto stack = reinterpret_cast<uintptr_t>(own.stack);
    if (addr >= stack && addr - stack < own.stack_bytes) return;  // the thread's local memory
    const LaunchMemory &m = *b.memory;
    if ((addr >= m.param_lo && addr < m.param_hi) || (addr >= m.body_lo && addr < m.body_hi)) return;
    const auto &live = m.allocations;
    auto above = std::upper_bound(live.begin(), live.end(), std::make_pair(addr, ~size_t(0)));
    if (above != live.begin() && addr + bytes <= (above - 1)->first + (above - 1)->second) {
        b.last_allocation_lo = (above - 1)->first;
        b.last_allocation_hi = (above - 1)->first + (above - 1)->second;
        return;
    }
    const EmulatorCode in_emulator;  // the report's strings are the emulator's memory
    std::string site;
    if (pc) {
        char buf[40];
        std::snprintf(buf, sizeof buf, " (code address %p)", pc);
        site = buf;
    }
    fault(kErrorIllegalAddress, std::to_string(bytes) + "-byte " + what + " of global address " + hex(addr) + site +
                                    (b.kernel_name ? std::string(" in ") + b.kernel_name : std::string()) +
                                    ", outside every live allocation: " + nearest(live, above, addr, bytes));
}

}  // namespace cuda_emu
