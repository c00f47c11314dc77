#pragma once
// tsgen's carousel modes ("--carousel jp DIR", "--lift FILE"), kept apart from the stream mode.
bool TsgenCarousel_Handles(int argc, char** argv);
int TsgenCarousel_Main(int argc, char** argv);
