#pragma once
// A test suite that shares two tiny llama models, made once before its first
// test and removed after its last: one with the ChatML chat template and one
// without any template.
#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.h"
#include "tiny_gguf.h"

namespace norl::testing {

class TinyModelSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        models_ = new TempDir();
        ASSERT_TRUE(fixtures::write_tiny_llama(chat_model()));
        fixtures::TinyLlamaOptions plain;
        plain.chat_template.clear();
        ASSERT_TRUE(fixtures::write_tiny_llama(plain_model(), plain));
    }
    static void TearDownTestSuite() {
        delete models_;
        models_ = nullptr;
    }

    static std::filesystem::path chat_model() { return *models_ / "chat.gguf"; }
    static std::filesystem::path plain_model() { return *models_ / "plain.gguf"; }
    static const TempDir& models() { return *models_; }

private:
    static inline TempDir* models_ = nullptr;
};

}  // namespace norl::testing
