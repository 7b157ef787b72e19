// The administration command lines. Every name and handle comes after "--", so one beginning with "-" is
// a value and never an option; passwords travel in the environment, never in the arguments.
export const NEW_PASSWORD_ENV = "NORVANE_NEW_PASSWORD";

export const adminCommands = {
  addproject: (name: string) => ["addproject", "--", name],
  delproject: (name: string) => ["delproject", "-f", "--", name],
  assignmember: (handle: string, project: string) => ["assignmember", "--", handle, project],
  removemember: (handle: string, project: string) => ["removemember", "--", handle, project],
  setrole: (handle: string, role: string) => ["setrole", "--", handle, role],
  deluser: (handle: string) => ["deluser", "--", handle],
  adduser: (handle: string, admin: boolean) => (admin ? ["adduser", "--admin", "--", handle] : ["adduser", "--", handle]),
  password: (handle: string) => ["password", "--", handle],
};

export function passwordEnv(password: string): Record<string, string> {
  return { [NEW_PASSWORD_ENV]: password };
}
