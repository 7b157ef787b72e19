// One argument of a command line: every text the plug-in puts on a `norvane` command line (a folder,
// a file name, a project name) goes through here.
#pragma once

#include "CoreMinimal.h"

// The text in double quotes by the Windows command-line rules: a double quote inside gets a backslash
// in front, and backslashes right before such a quote or at the end are doubled, so that the text
// always arrives as exactly one argument, unchanged.
FString NorvaneQuoteArgument(const FString& Text);
