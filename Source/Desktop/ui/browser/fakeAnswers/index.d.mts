export function loadAnswers(): Promise<{
  files: string[];
  api: Record<string, unknown>;
  commands: Record<string, unknown>;
  ops: Record<string, unknown>;
  backend: Record<string, unknown>;
}>;
