export const STATE_COLOURS = ["orange", "pale-green", "blue", "red", "green", "grey"] as const;
export type StateColour = (typeof STATE_COLOURS)[number];
