// Developer tools: the developer.ini switch file that enables the developer features and keeps
// logs. This is the folder's contract with the others.
#pragma once

// The key of section [Developer] in developer.ini (in the folder named by KESTRION_CONFIG_ROOT
// when that holds 1 to 245 characters, else beside the program): 1 only for the integer value
// 1; any other value, a missing key or file, or a path that cannot be built reads as 0.
int devtools_ReadDeveloperSwitch(const wchar_t* key);

// `developer_menu`: read on the first call and cached for the process.
int devtools_MenuEnabled();

// `logging`: read on every call (start-up asks once whether logs are kept).
int devtools_LoggingEnabled();
