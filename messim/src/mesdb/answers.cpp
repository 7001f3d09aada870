/*
 * Builds the code and the Chinese text of each answer the procedures give. The functions keep no
 * state and decide nothing about the unit: the caller picks the one that fits. Each passes its
 * values through shown() and then lets answer() add the outer quotes, so the only ASCII double
 * quotes in a text are its first and last characters.
 */
#include "mesdb/answers.h"

namespace messim::mesdb {
namespace {

// A value shown inside a message: an ASCII double quote would end the
// message early, so it becomes the full-width one.
std::string shown(const std::optional<std::string>& value) {
    // A missing value is named as such, while one that is present but empty shows as nothing
    // between the surrounding words.
    if (!value) return "（空）";
    std::string out;
    for (char c : *value) {
        // Going byte by byte is enough for UTF-8, where the byte of an ASCII quote doesn't occur
        // inside a longer character. A"1 becomes A＂1.
        if (c == '"') {
            out += "＂";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

Answer answer(int code, const std::string& message) { return Answer{code, "\"" + message + "\""}; }

}  // namespace

Answer unknown_unit(const std::optional<std::string>& serial) {
    return answer(kUnknownUnit, "条码 " + shown(serial) + " 不存在");
}

Answer finished(const std::string& serial) { return answer(kFinished, "条码 " + shown(serial) + " 已完成全部工序"); }

Answer on_hold(const std::string& serial) {
    return answer(kOnHold, "条码 " + shown(serial) + " 已被暂停（锁定），不能作业");
}

Answer other_step(const std::string& serial, const std::string& due, const std::optional<std::string>& step) {
    return answer(kOtherStep, "条码 " + shown(serial) + " 当前应在工序 " + shown(due) + " 作业，不是 " + shown(step));
}

Answer bad_verdict(const std::optional<std::string>& verdict) {
    return answer(kBadVerdict, "测试结果 " + shown(verdict) + " 无效，只能是 PASS 或 FAIL");
}

Answer due_here(const std::string& serial, const std::string& due, const std::string& product,
                const std::string& work_order) {
    return answer(kDueHere, "条码 " + shown(serial) + " 当前工序 " + shown(due) + "，可以作业（产品 " + shown(product) +
                                "，工单 " + shown(work_order) + "）");
}

// Shares kDueHere with due_here and fail_saved, so the text alone tells these answers apart.
// Without a next step, the ending says that all steps are done.
Answer pass_saved(const std::string& serial, const std::string& due, const std::optional<std::string>& next) {
    return answer(kDueHere, "条码 " + shown(serial) + " 工序 " + shown(due) + " 结果 PASS 已保存，" +
                                (next ? "下一工序 " + shown(*next) : std::string("全部工序已完成")));
}

// The code reports that the result was saved, not that the unit passed. A missing error number is
// shown as （空）.
Answer fail_saved(const std::string& serial, const std::string& due, const std::optional<std::string>& error_no) {
    return answer(kDueHere, "条码 " + shown(serial) + " 工序 " + shown(due) + " 结果 FAIL 已保存（错误代码 " +
                                shown(error_no) + "），仍在本工序");
}

}  // namespace messim::mesdb
