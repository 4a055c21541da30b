#pragma once

// bench-harness launch [--click X,Y] [--region X,Y,W,H] [--cpu S] [--settle S] [--pipe] -- COMMAND...
int runLaunch(int argc, char **argv);
