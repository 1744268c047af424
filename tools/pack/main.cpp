// quorvale-pack: writes a chunked game archive for tools/make-deployment.
//
//   quorvale-pack --out ARCHIVE [--jobs N] [--cutting MIN,AVG,MAX] < ENTRIES
//   quorvale-pack --compressor
//
// ENTRIES is JSON: {"entries": [{"name": "dir/", "mode": M}, {"name": "dir/file", "mode": M,
// "path": FILE, "size": BYTES, "method": "judge" | "stored" | "deflate"}]}, written in the
// order given (the caller sorts them). Every file's data is cut and packed by the chunks
// library and the index of its pieces sits between the last entry's data and the directory.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "chunks/chunks.hpp"
#include "pack_file.hpp"
#include "zip_writer.hpp"

namespace {

int die(const std::string& message)
{
    std::cerr << "quorvale-pack: " << message << "\n";
    return 1;
}

std::optional<qv::chunks::Cutting> parse_cutting(const std::string& text)
{
    qv::chunks::Cutting c;
    if (std::sscanf(text.c_str(), "%u,%u,%u", &c.min, &c.avg, &c.max) != 3 || !qv::chunks::sensible(c))
        return std::nullopt;
    return c;
}

} // namespace

int main(int argc, char** argv)
{
    std::string out;
    unsigned jobs = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    qv::chunks::Cutting cutting;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--compressor") {
            std::cout << qv::chunks::compressor() << "\n";
            return 0;
        } else if (arg == "--out" && has_value) {
            out = argv[++i];
        } else if (arg == "--jobs" && has_value) {
            jobs = std::clamp(static_cast<unsigned>(std::stoul(argv[++i])), 1u, 64u);
        } else if (arg == "--cutting" && has_value) {
            const auto parsed = parse_cutting(argv[++i]);
            if (!parsed)
                return die("--cutting takes MIN,AVG,MAX with 64 <= MIN <= AVG <= MAX, AVG a power of two");
            cutting = *parsed;
        } else {
            return die("usage: quorvale-pack --out ARCHIVE [--jobs N] [--cutting MIN,AVG,MAX] < ENTRIES");
        }
    }
    if (out.empty())
        return die("--out is required");

    // Read whole first: nlohmann-json 3.11.2 spins on a stream iterator at the end of input.
    const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    nlohmann::json list;
    try {
        list = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return die(std::string("the entries are not JSON: ") + e.what());
    }

    qv::pack::ZipWriter zip;
    if (!zip.open(out))
        return die("cannot write " + out);
    qv::chunks::Index index{qv::chunks::compressor(), cutting, {}};
    qv::pack::Packers packers;
    for (unsigned i = 0; i < jobs; ++i)
        packers.push_back(std::make_unique<qv::chunks::Packer>());
    try {
        for (const auto& entry : list.at("entries")) {
            const std::string name = entry.at("name");
            const std::uint32_t mode = entry.at("mode");
            if (name.ends_with("/")) {
                if (!zip.begin_entry({name, mode, 0, 0, 0, 0, 0, false}) || !zip.finish_entry(0, 0))
                    return die("cannot write " + out);
                continue;
            }
            const std::string method = entry.value("method", "judge");
            qv::pack::FileToPack file{name, entry.at("path"), mode, entry.at("size"),
                                      method == "stored"    ? qv::pack::MethodChoice::Stored
                                      : method == "deflate" ? qv::pack::MethodChoice::Deflate
                                                            : qv::pack::MethodChoice::Judge};
            auto packed = qv::pack::pack_file(file, cutting, packers, zip);
            if (!packed)
                return die(packed.error());
            index.files.push_back(std::move(*packed));
        }
    } catch (const nlohmann::json::exception& e) {
        return die(std::string("an entry is malformed: ") + e.what());
    }
    if (!zip.finish(qv::chunks::encode(index)))
        return die("cannot write " + out);
    return 0;
}
