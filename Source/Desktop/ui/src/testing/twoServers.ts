// Two servers the same person is signed in to, each with a workspace: the shape of the service's
// welcome for tests of a page that turns from one server to the other.
export const NORTH = "https://north.example";
export const SOUTH = "https://south.example";

export const twoServersWelcome = {
  servers: [
    { host: NORTH, user: "ann", signedIn: true },
    { host: SOUTH, user: "ann", signedIn: true },
  ],
  workspaces: [
    { root: "/north", host: NORTH, user: "ann" },
    { root: "/south", host: SOUTH, user: "ann" },
  ],
};
