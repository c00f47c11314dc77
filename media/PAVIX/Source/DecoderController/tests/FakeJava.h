/*
 * Messages reach the recorder through three listener callbacks, which turn each one into a short
 * text line and append it to a shared log under one mutex. Setup and stop notifications also
 * trigger a decoder signal, given according to the current mode. A test sets the mode, drives the
 * decoder, joins pending threads and then takes the log to compare it.
 */
#pragma once
// A recording stand-in for the Java decoder and renderer: logs every message one a line and
// answers setups and stops synchronously, from another thread, or never.
#include <stdio.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DecoderController/PAVIX_PG_Decoder.h"
#include "IPAVIXMediaPlayerClient.h"

class FakeJava : public android::PAVIXMediaPlayerListener {
public:
    enum Answer { SYNC, THREAD, NEVER };
    Answer mode = SYNC;

    ~FakeJava() override { joinAll(); }

    // The line is logged before the answer, so the request is in the log by the time the signal is
    // given.
    void notify(int msg, int ext1, int ext2, void* handle) override {
        add("N" + std::to_string(msg) + "(" + std::to_string(ext1) + "," + std::to_string(ext2) + ")");
        if (msg == 50 || msg == 51) answer(true);
        if (msg == 60 || msg == 61) answer(false);
    }
    void sendData(int msgType, int length, void* data, int ext, void* handle) override {
        std::string s = "D" + std::to_string(msgType) + "[" + std::to_string(length) + "]";
        const uint8_t* b = (const uint8_t*)data;
        // At most six bytes are shown, so a two-byte payload reads "D53[2] 11 90" while the
        // bracket keeps the full length.
        for (int i = 0; i < length && i < 6; i++) {
            char hex[4];
            snprintf(hex, sizeof hex, " %02x", b[i]);
            s += hex;
        }
        if (ext) s += " ext=" + std::to_string(ext);
        if (msgType == 17) s += " h=" + std::to_string((int)(intptr_t)handle);
        add(s);
    }
    void genericCallback(int kind, int a, int b, int c) override { add("G" + std::to_string(kind)); }

    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(m);
        std::vector<std::string> out;
        out.swap(log);
        return out;
    }
    void joinAll() {
        std::vector<std::thread> t;
        {
            std::lock_guard<std::mutex> g(m);
            t.swap(threads);
        }
        // Joined after the lock is released, so a thread that logs through add() meanwhile cannot
        // block.
        for (auto& th : t) th.join();
    }

private:
    std::mutex m;
    std::vector<std::string> log;
    std::vector<std::thread> threads;

    void add(const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        log.push_back(s);
    }
    void answer(bool audio) {
        auto give = [audio] { audio ? PAVIX_PG_GiveAudioSignal() : PAVIX_PG_GiveVideoSignal(); };
        if (mode == SYNC) give();
        if (mode == THREAD) {
            std::lock_guard<std::mutex> g(m);
            threads.emplace_back([give] {
                // The delay gives the caller time to reach its wait before the signal comes.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                give();
            });
        }
    }
};
