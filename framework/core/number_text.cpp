/*
 * Reads and writes single numbers through string streams that allocate from the framework.
 */
#include "framework/core/number_text.h"

#include <locale>

namespace Vantorel::Details {

template <typename C>
ExtractedNumber<C> extractNumber(std::string_view text) {
    istringstream stream{string(text)};
    stream.imbue(std::locale::classic());
    ExtractedNumber<C> result;
    stream >> result.value;
    // Text left over is no failure: "12abc" gives 12 with failed false, while "abc" gives 0 with
    // failed true.
    result.failed = stream.fail() || stream.bad();
    return result;
}

template <typename C>
void appendNumber(string& out, C value) {
    ostringstream stream;
    // A global locale with decimal commas would otherwise write 1.5 as "1,5", and valueAsString
    // separates components with commas.
    stream.imbue(std::locale::classic());
    stream << value;
    out += stream.str();
}

template ExtractedNumber<int> extractNumber<int>(std::string_view);
template ExtractedNumber<unsigned int> extractNumber<unsigned int>(std::string_view);
template ExtractedNumber<float> extractNumber<float>(std::string_view);
template void appendNumber<int>(string&, int);
template void appendNumber<float>(string&, float);

} // namespace Vantorel::Details
