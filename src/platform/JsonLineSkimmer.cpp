#include "platform/JsonLineSkimmer.hpp"

#include <algorithm>

namespace zerva {

JsonLineSkimmer::JsonLineSkimmer(std::vector<std::string> keys, size_t minBytes,
                                 std::function<bool(std::string_view type)> leaveOutFor)
    : keys_(std::move(keys)), minBytes_(std::max<size_t>(minBytes, 1)), leaveOutFor_(std::move(leaveOutFor)) {
}

void JsonLineSkimmer::append(std::string& out, std::string_view bytes) {
    size_t run = 0; // bytes from here to the current one are still to be appended
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (!inString_) {
            switch (c) {
            case '"':
                beginString();
                break;
            case ':':
                valuePlace_ = true;
                break;
            case ' ':
            case '\t':
            case '\n':
            case '\r':
                break;
            case '{':
            case '[':
                ++depth_;
                valuePlace_ = false;
                break;
            case '}':
            case ']':
                if (depth_ > 0) --depth_;
                valuePlace_ = false;
                break;
            default:
                valuePlace_ = false;
            }
            continue;
        }
        if (escaped_) {
            escaped_ = false;
        } else if (c == '\\') {
            escaped_ = true;
        } else if (c == '"') {
            if (skipping_) run = i; // the closing quote stays
            endString();
            continue;
        }
        if (skipping_) {
            // What was left out would have been kept, and the text not JSON: it stays not JSON.
            if (c == '\0' && !nulSeen_) out.push_back('\0');
            nulSeen_ = nulSeen_ || c == '\0';
            run = i + 1;
            continue;
        }
        nulSeen_ = nulSeen_ || c == '\0';
        ++bodyBytes_;
        if (name_.size() < kNameBytes)
            name_.push_back(c);
        else
            nameTooLong_ = true;
        if (candidate_ && bodyBytes_ >= minBytes_) {
            candidate_ = false;
            if (nulSeen_ || (leaveOutFor_ && !leaveOutFor_(type_))) continue;
            out.append(bytes.substr(run, i + 1 - run));
            out.resize(out.size() - bodyBytes_);
            run = i + 1;
            skipping_ = leftOut_ = true;
        }
    }
    out.append(bytes.substr(run));
}

void JsonLineSkimmer::beginString() {
    inString_ = true;
    escaped_ = false;
    isValue_ = valuePlace_;
    valuePlace_ = false;
    skipping_ = false;
    nulSeen_ = false;
    bodyBytes_ = 0;
    name_.clear();
    nameTooLong_ = false;
    candidate_ = isValue_ && std::find(keys_.begin(), keys_.end(), key_) != keys_.end();
}

void JsonLineSkimmer::endString() {
    inString_ = false;
    if (!isValue_)
        key_ = nameTooLong_ ? std::string() : name_;
    else if (depth_ == 1 && key_ == "type")
        type_ = nameTooLong_ ? std::string() : name_;
    skipping_ = false;
    candidate_ = false;
    valuePlace_ = false;
}

void JsonLineSkimmer::endText() {
    inString_ = escaped_ = valuePlace_ = isValue_ = candidate_ = skipping_ = nulSeen_ = leftOut_ = false;
    depth_ = 0;
    bodyBytes_ = 0;
    name_.clear();
    key_.clear();
    type_.clear();
    nameTooLong_ = false;
}

} // namespace zerva
