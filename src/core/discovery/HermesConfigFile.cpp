#include "core/discovery/HermesConfigFile.hpp"

#include "core/discovery/AgentFiles.hpp"
#include "platform/Text.hpp"

namespace zerva {

namespace {

using namespace AgentFiles;

constexpr size_t kNone = std::string_view::npos;
constexpr std::string_view kValueTrim = " \t\"'";
constexpr std::string_view kModelTrim = " \t\"'-";

// The key of a "key: value" line: a quoted key up to its closing quote, else the text before the first
// colon that ends the line or is followed by a blank, so "qwen3:8b:" names "qwen3:8b". None without one.
std::optional<std::string> keyOf(std::string_view t) {
    if (!t.empty() && (t.front() == '"' || t.front() == '\'')) {
        const size_t close = t.find(t.front(), 1);
        if (close != kNone && t.substr(close + 1).find(':') != kNone) return std::string(t.substr(1, close - 1));
    }
    for (size_t colon = t.find(':'); colon != kNone; colon = t.find(':', colon + 1))
        if (colon + 1 == t.size() || t[colon + 1] == ' ' || t[colon + 1] == '\t')
            return std::string(t.substr(0, colon));
    return std::nullopt;
}

std::string valueAfter(std::string_view t, std::string_view prefix) {
    return Text::trimChars(t.substr(prefix.size()), kValueTrim);
}

bool isListItem(std::string_view t) {
    return t == "-" || Text::startsWith(t, "- ") || Text::startsWith(t, "-\t");
}

enum class Section { none, customProviders, providersMap, model };

class Parser {
public:
    void line(std::string_view raw) {
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        const std::string t = Text::trimChars(raw, " \t");
        if (t.empty() || t.front() == '#') return;
        // Only blanks indent: a tab-indented line counts as a new top-level key.
        size_t indent = 0;
        while (indent < raw.size() && raw[indent] == ' ')
            ++indent;
        if (indent == 0) return startSection(t);
        if (section_ == Section::none) return;
        if (section_ == Section::model) return modelSectionLine(t);
        if (inModels_) {
            if (indent > modelsIndent_) return modelLine(t, indent);
            inModels_ = false; // the block is over; the line belongs to the item again
        }
        if (section_ == Section::providersMap) return mapLine(t, indent);
        customLine(t, indent);
    }

    HermesConfigFile finish() {
        close();
        return std::move(out_);
    }

private:
    void close() {
        if (open_ && !(open_->custom ? open_->name : open_->key).empty()) out_.providers.push_back(*open_);
        open_.reset();
        inModels_ = false;
    }

    void open(bool custom) {
        close();
        open_ = HermesConfigFile::Provider{};
        open_->custom = custom;
    }

    void startSection(std::string_view t) {
        close();
        listIndent_ = kNone;
        if (Text::startsWith(t, "custom_providers:"))
            section_ = Section::customProviders;
        else if (Text::startsWith(t, "providers:"))
            section_ = Section::providersMap;
        else if (Text::startsWith(t, "model:"))
            section_ = Section::model;
        else
            section_ = Section::none;
    }

    void modelSectionLine(std::string_view t) {
        if (Text::startsWith(t, "default:"))
            out_.activeModel = valueAfter(t, "default:");
        else if (Text::startsWith(t, "provider:"))
            out_.activeProvider = valueAfter(t, "provider:");
        else if (Text::startsWith(t, "base_url:"))
            out_.modelBaseURL = valueAfter(t, "base_url:");
    }

    // One line of a "models:" block: a model id stands two blanks deeper than "models:", as a key
    // ("qwen3:") or as a list entry ("- name: qwen3"); deeper lines are the models' own settings.
    void modelLine(std::string_view t, size_t indent) {
        if (indent != modelsIndent_ + 2) return;
        std::string id;
        if (Text::startsWith(t, "- name:"))
            id = valueAfter(t, "- name:");
        else if (auto key = keyOf(t))
            id = Text::trimChars(*key, kModelTrim);
        appendOnce(open_->models, id);
    }

    // A key of the open item, at the item's own depth.
    void itemLine(std::string_view t, size_t indent) {
        if (Text::startsWith(t, "name:")) {
            open_->name = valueAfter(t, "name:");
        } else if (Text::startsWith(t, "base_url:")) {
            open_->baseURL = valueAfter(t, "base_url:");
        } else if (Text::startsWith(t, "model:")) {
            open_->model = valueAfter(t, "model:");
        } else if (t == "models:") {
            inModels_ = true;
            modelsIndent_ = indent;
        }
    }

    // The providers map: item keys at 2 blanks, their settings at 4.
    void mapLine(std::string_view t, size_t indent) {
        if (indent == 2) {
            if (auto key = keyOf(t)) {
                open(false);
                open_->key = Text::trimChars(*key, kValueTrim);
            }
            return;
        }
        if (open_ && indent == 4) itemLine(t, indent);
    }

    // The custom-providers list: each "- " entry at the list's depth opens an item whose keys stand where
    // the entry's first key does. "- " lists nested deeper in an item are not items.
    void customLine(std::string_view t, size_t indent) {
        if (isListItem(t)) {
            if (listIndent_ != kNone && indent > listIndent_) return;
            listIndent_ = indent;
            open(true);
            const size_t keyStart = std::min(t.find_first_not_of(" \t", 1), t.size());
            keyIndent_ = indent + keyStart;
            if (keyStart < t.size()) itemLine(t.substr(keyStart), keyIndent_);
            return;
        }
        if (!open_) {
            // A list written without dashes: each "name:" opens an item.
            if (!Text::startsWith(t, "name:")) return;
            open(true);
            keyIndent_ = indent;
        }
        if (indent == keyIndent_) itemLine(t, indent);
    }

    HermesConfigFile out_;
    Section section_ = Section::none;
    std::optional<HermesConfigFile::Provider> open_;
    bool inModels_ = false;
    size_t modelsIndent_ = 0;
    size_t listIndent_ = kNone;
    size_t keyIndent_ = 0;
};

} // namespace

HermesConfigFile HermesConfigFile::parse(std::string_view text) {
    Parser parser;
    for (const std::string& line : Text::split(text, '\n'))
        parser.line(line);
    return parser.finish();
}

std::optional<HermesConfigFile> HermesConfigFile::read(const std::filesystem::path& hermesHome) {
    auto text = readConfigText(hermesHome / "config.yaml");
    if (!text) return std::nullopt;
    return parse(*text);
}

} // namespace zerva
