/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_QUILLFEN_WEB_BASE_URL?: string;
}
