#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace qv::test {

// A parameterised case's name that CTest shows: the case's number, then its text with
// every run of other characters than letters and digits as one '_' (at most 48 of them),
// so "../x.txt" in case 2 reads "2_x_txt". The number keeps names unique.
inline std::string case_name(std::size_t index, std::string_view text)
{
    std::string name = std::to_string(index);
    bool gap = true;
    for (char c : text) {
        if (name.size() >= 48)
            break;
        if (std::isalnum(static_cast<unsigned char>(c))) {
            if (gap)
                name += '_';
            name += c;
            gap = false;
        } else {
            gap = true;
        }
    }
    return name;
}

// A name generator for INSTANTIATE_TEST_SUITE_P that names each case by the text that
// `text_of` picks out of its parameter.
template <class Pick>
auto named_by(Pick text_of)
{
    return [text_of](const auto& info) { return case_name(info.index, text_of(info.param)); };
}

} // namespace qv::test
