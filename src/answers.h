// The answer to a prompt: Y, N, X or Q, echoed on the prompt's line.
#pragma once

int ask_answer(void);
