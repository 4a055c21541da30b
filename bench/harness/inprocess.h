#pragma once

// bench-harness layout | player --url URL [--runs N] [--cpu S] [--ceilings] | floor --url URL --video-size WxH
int runInProcess(int argc, char **argv);
