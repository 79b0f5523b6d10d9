/*
 * Simulates which value each temporary holds while it walks the instructions along possible paths,
 * and returns a message for the first read that misses its value. TemporaryWalk keeps a stack of
 * unfinished paths: run takes one off and follow advances it, checking reads before it records the
 * instruction's own result. A break pushes a copy of the path that resumes behind the loop. The
 * first message stored by fail stops the walk and becomes the result.
 */
#include "tests/support/function_oracles/gpu_allocation_check.h"

#include <utility>

namespace korvalith::testing {

using namespace korvalith::linker::dyncl;

namespace {

// Exits in nested loops multiply the paths, so this bounds the work. Paths still pending at the
// limit are not followed.
constexpr uint32_t kMaxPaths = 256;
// The second pass lets a read near the top of a body meet what the first pass left in the
// temporaries.
constexpr uint32_t kPassesPerLoop = 2;

// A value of kNoValue means the temporary was not written on this path. Version 0 with a value
// marks the zero put there at a loop entry.
struct Held {
    uint32_t value = kNoValue;
    uint32_t version = 0;
};

struct OpenLoop {
    uint32_t begin;
    uint32_t pass;
};

// The whole state of one walk, so that copying it is enough to fork at a break.
struct Path {
    uint32_t pc = 0;
    std::vector<Held> temporaries;
    std::vector<uint32_t> versions; // per value: its latest computation on this path, 0 before the first
    // Starts at 1 because version 0 stands for not computed yet.
    uint32_t nextVersion = 1;
    std::vector<OpenLoop> loops;
};

class TemporaryWalk {
public:
    // Pairs the loop marks with a stack, innermost first. A LoopBegin without an end keeps
    // kNoValue in loopEnd_.
    TemporaryWalk(const std::vector<IrInstruction>& code, const std::vector<RegisterMove>& moves, BackendKind backend)
        : code_(code), moves_(moves), traits_(backendOpTraits(backend)), loopEnd_(code.size(), kNoValue) {
        std::vector<uint32_t> open;
        for (uint32_t i = 0; i < code.size(); ++i) {
            if (code[i].opcode == IrOp_LoopBegin) open.push_back(i);
            if (code[i].opcode == IrOp_LoopEnd && !open.empty()) {
                loopEnd_[open.back()] = i;
                open.pop_back();
            }
        }
    }

    std::string run() {
        Path first;
        first.versions.assign(code_.size(), 0);
        pending_.push_back(std::move(first));
        while (!pending_.empty() && error_.empty() && paths_ < kMaxPaths) {
            Path path = std::move(pending_.back());
            pending_.pop_back();
            follow(path);
            ++paths_;
        }
        return error_;
    }

private:
    void fail(uint32_t i, const std::string& what) {
        if (error_.empty()) error_ = "instruction " + std::to_string(i) + ": " + what;
    }

    bool noCode(uint32_t value) const { return (code_[value].flags & IrFlag_NoCode) != 0; }

    // Operand `value` of instruction i, said to be in `location`.
    void checkOperand(Path& path, uint32_t i, uint32_t value, uint32_t location) {
        const IrInstruction& source = code_[value];
        // A value without code is folded into its reader. If it has an operand to follow, the
        // reader must name that operand's temporary, otherwise it must name none.
        if (noCode(value)) {
            const bool readsOperand = (traits_[source.opcode] & BackendOpTraits_ReadsSrc0) && source.src[0] != kNoValue &&
                                      source.opcode != IrOp_Load;
            if (!readsOperand) {
                if (location != kNoValue) fail(i, "a folded value " + std::to_string(value) + " has a temporary");
                return;
            }
            if (location != source.sourceRegister[0])
                fail(i, "folded value " + std::to_string(value) + " is named by another temporary than its operand's");
            // Goes down the chain until it reaches a value with code. If value 7 is folded over
            // value 5, which sits in temporary 2, a reader of 7 must name 2, and temporary 2 must
            // hold 5.
            checkOperand(path, i, source.src[0], source.sourceRegister[0]);
            return;
        }
        // A location beyond the vector was not written on this path and counts as empty.
        const Held held = location < path.temporaries.size() ? path.temporaries[location] : Held{};
        if (path.versions[value] == 0 && held.value != value) {
            fail(i, "value " + std::to_string(value) + " is read before it is computed, and its temporary was not zeroed");
            return;
        }
        // The version must match as well as the value. Suppose temporary 2 holds value 4 at
        // version 3 and a loop entry then zeroes value 4 in temporary 1: its version is now 0, so
        // the old copy in temporary 2 no longer satisfies a read.
        if (held.value != value || held.version != path.versions[value])
            fail(i, "value " + std::to_string(value) + " is not in temporary " + std::to_string(location) +
                        (held.value == kNoValue ? "" : ", which holds value " + std::to_string(held.value)));
    }

    void checkReads(Path& path, uint32_t i) {
        const IrInstruction& ins = code_[i];
        for (uint32_t k = 0; k < 3; ++k) {
            // Relies on the three read traits being adjacent bits, as the folded-source flags are:
            // operand 2 is tested with 0x4000.
            if (!(traits_[ins.opcode] & (BackendOpTraits_ReadsSrc0 << k)) || ins.src[k] == kNoValue) continue;
            const bool foldedBit = (ins.flags & (0x1000u << k)) != 0;
            if (foldedBit != noCode(ins.src[k])) fail(i, "the folded-source bit of operand " + std::to_string(k) + " is wrong");
            checkOperand(path, i, ins.src[k], ins.sourceRegister[k]);
        }
    }

    void follow(Path& path) {
        while (path.pc < code_.size() && error_.empty()) {
            const uint32_t i = path.pc;
            const IrInstruction& ins = code_[i];
            // Folded instructions write nothing here. Their operands are checked at the
            // instruction that reads them.
            if (ins.flags & IrFlag_NoCode) {
                ++path.pc;
                continue;
            }
            checkReads(path, i);
            switch (ins.opcode) {
            case IrOp_LoopBegin:
                // LoopEnd jumps back to this mark, so a loop already on top of the stack is a
                // repeated pass. Zeroing belongs to the entry and must not run again.
                if (path.loops.empty() || path.loops.back().begin != i) {
                    path.loops.push_back({i, 1});
                    zeroAtEntry(path, i);
                }
                ++path.pc;
                continue;
            case IrOp_LoopEnd:
                // The path stops after its last pass. Code behind the loop is reached through the
                // copies made at breaks.
                if (path.loops.empty() || path.loops.back().pass >= kPassesPerLoop) return;
                ++path.loops.back().pass;
                path.pc = path.loops.back().begin;
                continue;
            // Takes both outcomes: the copy leaves the loop and this path goes on as if the
            // condition were false.
            case IrOp_BreakIf:
                leave(path, ins.immediate);
                ++path.pc;
                continue;
            default:
                break;
            }
            if (ins.resultRegister != kNoValue) {
                path.versions[i] = path.nextVersion++;
                if (path.temporaries.size() <= ins.resultRegister) path.temporaries.resize(size_t(ins.resultRegister) + 1);
                path.temporaries[ins.resultRegister] = {i, path.versions[i]};
            }
            ++path.pc;
        }
    }

    // A fresh entry of the loop: its zeroed temporaries hold the zero of
    // their values, which are not computed yet on this entry.
    void zeroAtEntry(Path& path, uint32_t begin) {
        for (const RegisterMove& move : moves_) {
            if (move.beforeInstruction != begin) continue;
            if (move.from != kNoValue || move.value == kNoValue) {
                fail(begin, "a GPU move other than a zeroing");
                continue;
            }
            // Forgets a computation from an earlier entry of the same loop, so that the zero is
            // what a read must find.
            path.versions[move.value] = 0;
            if (path.temporaries.size() <= move.to) path.temporaries.resize(size_t(move.to) + 1);
            path.temporaries[move.to] = {move.value, 0};
        }
    }

    // Drops inner loops until the named one is on top, so a break to an outer loop closes both. If
    // no open loop has that name, no path is added.
    void leave(const Path& path, uint32_t loop) {
        Path exit = path;
        while (!exit.loops.empty() && code_[exit.loops.back().begin].immediate != loop) exit.loops.pop_back();
        if (exit.loops.empty()) return;
        exit.pc = loopEnd_[exit.loops.back().begin] + 1;
        exit.loops.pop_back();
        pending_.push_back(std::move(exit));
    }

    const std::vector<IrInstruction>& code_;
    const std::vector<RegisterMove>& moves_;
    const uint32_t* traits_;
    std::vector<uint32_t> loopEnd_;
    std::vector<Path> pending_;
    uint32_t paths_ = 0;
    std::string error_;
};

} // namespace

std::string checkGpuTemporaries(const std::vector<IrInstruction>& code, const std::vector<RegisterMove>& moves,
                                BackendKind backend) {
    return TemporaryWalk(code, moves, backend).run();
}

} // namespace korvalith::testing
