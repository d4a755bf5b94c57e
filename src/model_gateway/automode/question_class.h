#pragma once
// What kind of question a text is, judged from its words alone before
// anything is sent anywhere: the label, and whether it is private, hard,
// light or needs fresh facts from the web.
#include <string>
#include <string_view>

namespace norl {

struct QuestionClass {
    // "code", "ideas", "writing", "numbers", "advice", "facts" or "everyday".
    std::string label;
    bool is_private = false;
    bool hard = false;
    bool needs_web = false;
    bool has_image = false;  // no caller passes images yet
    bool quick = false;
};

// Never fails; the question is valid UTF-8.
QuestionClass classify_question(std::string_view question);

// The words that stand for a label inside explanation sentences.
std::string_view question_class_label(std::string_view label);

}  // namespace norl
