// The compiler's instruction builder on its own: a compiler whose backend
// steps do nothing, for tests that build instruction lists by hand.
#pragma once

#include "linker/dyncl/ir/compiler_base.h"

namespace korvalith::testing {

class StandaloneBuilder final : public linker::dyncl::CompilerBase {
public:
    StandaloneBuilder(linker::dyncl::CompileState& state, linker::dyncl::FunctionContext& context)
        : CompilerBase(state, context, 1) {}
    void setSeedConstant(int32_t, bool) override {}
    void setSeedFunction(const linker::dyncl::FunctionGraph&, bool) override {}
    void compileFunction(const linker::dyncl::FunctionGraph&, uint32_t, uint32_t) override {}
    void storeConstant(const uint32_t*, uint32_t, uint32_t) override {}
    void emit(linker::BinaryWriter&) override {}
    void setLoopDepth(uint32_t depth) { loopDepth_ = depth; }
};

} // namespace korvalith::testing
