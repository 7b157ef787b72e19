// The shared file actions: what a selection may do, the command lines, and running them.
export { availableActions, filterUnderFolders, parentFolders, projectPath, type ActionFlags, type FileEntry } from "./fileEntries";
export { argvOf, fileCommand, forced, moveCommand, submitCommand, type FileCommand } from "./commandLines";
export { useFileCommands, type FileCommands, type ForceAsk, type RunOptions } from "./useFileCommands";
export { absolutePath, copyPathText, fileManagerItem, revealInFileManager } from "./fileManager";
export { describeFileState, fileStateMap, folderTallies, type Presentation, type Tally } from "./fileStates";
