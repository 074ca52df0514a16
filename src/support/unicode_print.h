// Whether a Unicode code point is shown as itself in quoted text: letters,
// marks, numbers, punctuation, symbols and the ASCII space.
#pragma once

bool isPrintableCodePoint(char32_t c);
