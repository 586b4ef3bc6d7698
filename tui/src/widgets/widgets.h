#pragma once

// The widget layer in one include: styled cells in a Buffer, layouts, and
// the Block, Paragraph, Table and Clear widgets that draw into it. Nothing
// here knows about the terminal; terminal/terminal.h puts a Buffer on screen.

#include "widgets/block.h"
#include "widgets/buffer.h"
#include "widgets/layout.h"
#include "widgets/paragraph.h"
#include "widgets/rect.h"
#include "widgets/style.h"
#include "widgets/table.h"
#include "widgets/text.h"
#include "widgets/unicode.h"
