#pragma once
// Registers the framework's trace tables as the service does at start, so that the
// porting layer's NONE-level lines stay quiet in tests.
#include <gtest/gtest.h>

#include "Trace/PAVIX_Trace.h"

inline void PavixRegisterAllTraceTables() {
    PAVIX_Trace_RegisterModuleGroup(0x100, PAVIX_TraceTable_PAVIX);
    PAVIX_Trace_RegisterModuleGroup(0x200, PAVIX_TraceTable_AVREC);
    PAVIX_Trace_RegisterModuleGroup(0x400, PAVIX_TraceTable_TSFT);
    PAVIX_Trace_RegisterModuleGroup(0x800, PAVIX_TraceTable_MEDIQ);
    PAVIX_Trace_RegisterModuleGroup(0x8000, PAVIX_TraceTable_CUSTM);
}

class PavixTraceEnvironment : public ::testing::Environment {
public:
    void SetUp() override { PavixRegisterAllTraceTables(); }
};

// One per test executable.
#define PAVIX_TRACE_TEST_ENVIRONMENT() \
    static ::testing::Environment* const pavix_trace_env = ::testing::AddGlobalTestEnvironment(new PavixTraceEnvironment)
