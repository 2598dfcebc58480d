// The manual keeps its word where a program can tell: every relative link of README.md and
// docs/ reaches a file, and the heading it names; every page of docs/ can be reached from the
// README; every source file and folder that docs/ARCHITECTURE.md names exists.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path Root = USBMM_SOURCE_DIR;

// The lines of a page outside fenced code blocks, with inline code spans kept.
std::vector<std::string> ProseLines(const fs::path& page) {
    std::ifstream in(page);
    std::vector<std::string> lines;
    bool fenced = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("```", 0) == 0) {
            fenced = !fenced;
            continue;
        }
        if (!fenced) lines.push_back(line);
    }
    return lines;
}

std::string WithoutCodeSpans(const std::string& line) {
    static const std::regex span("`[^`]*`");
    return std::regex_replace(line, span, "");
}

// The anchor a heading gets where the pages are read: lower case, spaces as '-', every other
// character but letters, digits, '-' and '_' dropped.
std::string Anchor(const std::string& heading) {
    std::string anchor;
    for (const char character : heading) {
        const auto c = static_cast<unsigned char>(character);
        if (c == ' ') {
            anchor += '-';
        } else if (c < 0x80 && (std::isalnum(c) || c == '-' || c == '_')) {
            anchor += static_cast<char>(std::tolower(c));
        }
    }
    return anchor;
}

std::set<std::string> Anchors(const fs::path& page) {
    std::set<std::string> anchors;
    for (const std::string& line : ProseLines(page)) {
        const std::size_t level = line.find_first_not_of('#');
        if (level == 0 || level == std::string::npos || line[level] != ' ') continue;
        anchors.insert(Anchor(line.substr(level + 1)));
    }
    return anchors;
}

struct Link {
    std::string Target;  // as written
    fs::path File;       // the page it reaches (the linking page itself for "#anchor")
    std::string Fragment;
};

// The relative links of a page; links with a scheme are left to their sites.
std::vector<Link> RelativeLinks(const fs::path& page) {
    static const std::regex link(R"(\]\(([^)\s]+)\))");
    std::vector<Link> links;
    for (const std::string& line : ProseLines(page)) {
        const std::string prose = WithoutCodeSpans(line);
        for (auto it = std::sregex_iterator(prose.begin(), prose.end(), link);
             it != std::sregex_iterator(); ++it) {
            const std::string target = (*it)[1];
            if (target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0) {
                continue;
            }
            const std::size_t hash = target.find('#');
            const std::string file = target.substr(0, hash);
            links.push_back({target, file.empty() ? page : page.parent_path() / file,
                             hash == std::string::npos ? "" : target.substr(hash + 1)});
        }
    }
    return links;
}

std::vector<fs::path> Pages() {
    std::vector<fs::path> pages{Root / "README.md"};
    for (const auto& entry : fs::directory_iterator(Root / "docs")) {
        if (entry.path().extension() == ".md") pages.push_back(entry.path());
    }
    return pages;
}

TEST(Docs, AnchorsAreTheHeadingsAsThePagesAreRead) {
    const std::map<std::string, std::string> cases = {
        {"The bridge", "the-bridge"},
        {"usbmm sim: a simulated machine for your own tools",
         "usbmm-sim-a-simulated-machine-for-your-own-tools"},
        {"Road 1: a phone's plug to `DeviceArrived`", "road-1-a-phones-plug-to-devicearrived"},
        {"TavUSBMM — the USB media module", "tavusbmm--the-usb-media-module"},
        {"Building, testing and packages", "building-testing-and-packages"},
    };
    for (const auto& [heading, anchor] : cases) EXPECT_EQ(Anchor(heading), anchor) << heading;
}

TEST(Docs, EveryRelativeLinkReachesAFileAndTheHeadingItNames) {
    for (const fs::path& page : Pages()) {
        for (const Link& link : RelativeLinks(page)) {
            const std::string where = page.filename().string() + ": (" + link.Target + ")";
            if (!fs::exists(link.File)) {
                ADD_FAILURE() << where << ": no such file";
            } else if (!link.Fragment.empty() && link.File.extension() == ".md" &&
                       Anchors(link.File).count(link.Fragment) == 0) {
                ADD_FAILURE() << where << ": no such heading in " << link.File.filename();
            }
        }
    }
}

TEST(Docs, EveryPageOfTheManualIsReachedFromTheReadme) {
    std::set<fs::path> reached;
    std::vector<fs::path> next{fs::canonical(Root / "README.md")};
    while (!next.empty()) {
        const fs::path page = next.back();
        next.pop_back();
        if (!reached.insert(page).second) continue;
        for (const Link& link : RelativeLinks(page)) {
            if (link.File.extension() == ".md" && fs::exists(link.File)) {
                next.push_back(fs::canonical(link.File));
            }
        }
    }
    for (const fs::path& page : Pages()) {
        EXPECT_EQ(reached.count(fs::canonical(page)), 1u)
            << page.filename() << " is linked from no page";
    }
}

// A name in backticks that reads as a file or folder of the tree: `media/MediaImpl.h`,
// `detail/`, `Module.h`.
bool LooksLikePath(const std::string& name) {
    static const std::regex path(R"([A-Za-z0-9_]+(/[A-Za-z0-9_]+)*(/|(\.[A-Za-z0-9]+)+))");
    return std::regex_match(name, path);
}

bool IsTopFolder(const std::string& name) {
    const std::size_t slash = name.find('/');
    return slash != std::string::npos && fs::is_directory(Root / name.substr(0, slash));
}

// Every path of the map names something that exists. A table row names its folder in its
// first cell (an empty cell keeps the row above's); names there are read inside that folder.
TEST(Docs, EverySourceFileTheMapNamesExists) {
    static const std::regex code("`([^`]+)`");
    std::string folder;
    for (const std::string& line : ProseLines(Root / "docs" / "ARCHITECTURE.md")) {
        const bool row = line.rfind("|", 0) == 0;
        if (!row) folder.clear();
        std::string rest = line;
        if (row) {
            const std::size_t cellEnd = line.find('|', 1);
            const std::string first = line.substr(1, cellEnd - 1);
            std::smatch named;
            if (std::regex_search(first, named, code)) folder = named[1];
            rest = line.substr(cellEnd);
        }
        for (auto it = std::sregex_iterator(rest.begin(), rest.end(), code);
             it != std::sregex_iterator(); ++it) {
            const std::string name = (*it)[1];
            if (!LooksLikePath(name)) continue;
            const fs::path where = IsTopFolder(name) ? Root / name
                                   : row && IsTopFolder(folder) ? Root / folder / name
                                                                : fs::path();
            if (where.empty()) continue;
            EXPECT_TRUE(fs::exists(where)) << "ARCHITECTURE.md names " << name
                                           << (where == Root / name ? "" : " in " + folder)
                                           << ", which does not exist";
        }
    }
}

}  // namespace
