/// <reference types="vite/client" />
declare module "virtual:norvane-themes.css";
